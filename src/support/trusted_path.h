#pragma once

// Directories that only the running user (and root) can change. A program found below
// such a directory by its path is the program that was checked there: no one else can
// rename a component of the path between the check and the exec.
//
// A directory is trusted when it belongs to root or to the effective user and no one else
// may write to it, or when it is sticky (as /tmp is), in which case the entry below it
// must belong to the user: in a sticky directory no one else can rename or remove it.

#include <stddef.h>
#include <sys/stat.h>

/// True when status, of an entry found in the directory parent_status describes (null
/// for "/"), may stand on a trusted path: owned by root or the effective user (the user
/// alone below a sticky directory that others may write to) and, unless it is a link or
/// sticky, writable by no one else.
bool is_trusted_entry(const struct stat& status, const struct stat* parent_status);

/// Opens the absolute directory path by walking it from "/" one component at a time, each
/// opened relative to the one above without following a link, and checks every component
/// with is_trusted_entry. A symbolic link on the way is followed only when it is itself
/// trusted, at most 40 of them; "." and ".." are taken as the kernel takes them. Writes
/// the path that was walked, without links, into resolved (size bytes). Returns the
/// directory's descriptor; -1 with errno set when a component is missing (ENOENT), not
/// trusted (EPERM), not a directory, too many links deep, or when resolved would not fit
/// (ENAMETOOLONG). Prints nothing.
int open_trusted_directory(const char* path, char* resolved, size_t size);

/// Opens the directory name (one component) below parent_fd, a trusted directory, without
/// following a link, and makes it with mode 0700 first when it is missing and make is
/// true. Returns its descriptor when it is trusted below its parent; -1 with errno set
/// otherwise (EPERM when it is not trusted). Prints nothing.
int open_trusted_child(int parent_fd, const char* name, bool make);
