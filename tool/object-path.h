/* Object paths built from what a peer's introspection data names. */
#pragma once

#include <string>
#include <string_view>

/* The path of a child node named name below the object at parent_path:
 * "/name" below the root, "parent_path/name" elsewhere.  The result is not
 * checked: a name from the peer can make it an invalid path. */
std::string join_child_path (std::string_view parent_path, std::string_view name);
