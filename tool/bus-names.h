/* The message bus's own name and object, which its methods and signals
 * are called on and sent from. */
#pragma once

inline constexpr char BUS_NAME[] = "org.freedesktop.DBus";
inline constexpr char BUS_PATH[] = "/org/freedesktop/DBus";
