#pragma once

/// Returns the value of the variable name, or null when it is not set. The text is the
/// environment's own, not a copy: a later set or unset of the same name may end it.
const char* get_env_var(const char* name);

/// Sets name to value, replacing any value it has. Returns 0 on success, -1 on failure
/// (an empty name or one holding '=', no memory).
int set_env_var(const char* name, const char* value);

/// Removes the variable name. Returns 0 on success, also when it was not set; -1 for a
/// name that is empty or holds '='.
int unset_env_var(const char* name);

/// Returns the calling thread's current errno, as the last failing call left it.
int last_error();
