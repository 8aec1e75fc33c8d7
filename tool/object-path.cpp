/* Object paths built from what a peer's introspection data names. */
#include "object-path.h"

std::string join_child_path (std::string_view parent_path, std::string_view name)
{
  std::string path (parent_path == "/" ? std::string_view () : parent_path);
  path.reserve (path.size () + 1 + name.size ());
  path += '/';
  path += name;
  return path;
}
