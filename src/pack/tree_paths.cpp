/*
 * Answers path lookups from a list of entries alone, without touching the file system. The
 * constructor indexes the entries and derives the directories from their names. The lookup then
 * walks one component at a time from a stack, where a link's target goes on top of the rest of the
 * path.
 */
#include "pack/tree_paths.h"

namespace {

// As many links as the kernel follows in one path before it gives up with ELOOP.
constexpr int MAX_LINKS_FOLLOWED = 40;

} // namespace

TreePaths::TreePaths(const std::vector<TreePathEntry>& entries) : entries_(entries) {
    for (const TreePathEntry& entry : entries_) {
        // The pointers lead into entries_, this object's own copy, which must not change
        // afterwards. Of entries with equal names the first one counts.
        by_name_.emplace(entry.name, &entry);
        // The name a/b/c adds a and a/b.
        for (size_t slash = entry.name.find('/'); slash != std::string::npos;
             slash = entry.name.find('/', slash + 1))
            directories_.insert(entry.name.substr(0, slash));
    }
}

TreePath TreePaths::resolve(const std::string& path) const {
    // The components still to walk, and the directory reached so far ("" is the tree).
    std::vector<std::string> pending{path};
    std::string directory;
    int links_followed = 0;
    const TreePathEntry* reached = nullptr;
    while (!pending.empty()) {
        std::string rest = pending.back();
        pending.pop_back();
        size_t slash = rest.find('/');
        std::string component = rest.substr(0, slash);
        // A remainder of "" stands for a trailing '/', which needs a directory too.
        if (slash != std::string::npos)
            pending.push_back(rest.substr(slash + 1));
        // Anything left after a file fails, so f/ and f/.. both end here.
        if (reached != nullptr)
            return {TreePath::Kind::not_a_directory, reached->name, ""};
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            if (directory.empty())
                return {TreePath::Kind::above_the_tree, "", ""};
            size_t up = directory.rfind('/');
            directory = up == std::string::npos ? "" : directory.substr(0, up);
            continue;
        }
        std::string name = directory.empty() ? component : directory + "/" + component;
        auto entry = by_name_.find(name);
        if (entry != by_name_.end() && entry->second->is_link) {
            const std::string& target = entry->second->target;
            // The 40th link is still followed, the 41st ends the lookup.
            if (++links_followed > MAX_LINKS_FOLLOWED)
                return {TreePath::Kind::too_many_links, "", ""};
            if (!target.empty() && target.front() == '/')
                return {TreePath::Kind::absolute_link, name, target};
            // directory still names the link's own directory, where a relative target starts: with
            // a/l pointing to ../b, a/l/c goes on with "..", b and then c.
            pending.push_back(target);
        } else if (entry != by_name_.end()) {
            reached = entry->second;
        } else if (directories_.count(name) != 0) {
            directory = name;
        } else {
            return {TreePath::Kind::missing, name, ""};
        }
    }
    if (reached != nullptr)
        return {TreePath::Kind::file, reached->name, ""};
    return {TreePath::Kind::directory, directory, ""};
}
