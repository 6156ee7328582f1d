#pragma once

/// Removes the directory path and everything below it, depth first, never following a
/// symbolic link (a link is removed as a link). Returns 0 when the walk went through,
/// also when the directory itself could not be removed at the end; -1 when it stopped
/// at a directory it cannot open or an entry it cannot stat or remove, leaving the rest
/// in place. Memory that cannot be had ends the launcher: "Error, couldn't allocate
/// memory." on standard output, exit code 2.
int remove_tree(const char* path);
