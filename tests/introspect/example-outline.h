/* The outline of the example object /org/example/Obj (the test service's
 * introspect-sample.xml, with Name readable as 'abc' and Level not), printed
 * without recursion: plain, and in colour as on a terminal. */
#pragma once

#include <string>

inline const char example_outline[] =
    "node /org/example/Obj {\n"
    "  interface org.example.Sample {\n"
    "    methods:\n"
    "      Frobate(in  i count,\n"
    "              in  s label,\n"
    "              out s result);\n"
    "      Ping();\n"
    "    signals:\n"
    "      Changed(s what);\n"
    "    properties:\n"
    "      readonly s Name = 'abc';\n"
    "      readwrite u Level;\n"
    "  };\n"
    "  node sub {\n"
    "  };\n"
    "};\n";

/* A property line without a value carries no colour sequence at all. */
inline const std::string example_outline_coloured = [] {
  const std::string R = "\x1b[0m", Y = "\x1b[33m", U = "\x1b[4m", B = "\x1b[34m", G = "\x1b[32m",
                    M = "\x1b[35m";
  return R + "node /org/example/Obj" + R + " {\n"
         "  " + Y + "interface org.example.Sample" + R + " {\n"
         "    " + U + "methods" + R + ":\n"
         "      " + B + "Frobate" + R + "(" + R + "in  " + R + G + "i" + R + " count,\n"
         "              " + R + "in  " + R + G + "s" + R + " label,\n"
         "              " + R + "out " + R + G + "s" + R + " result);\n"
         "      " + B + "Ping" + R + "();\n"
         "    " + U + "signals" + R + ":\n"
         "      " + B + "Changed" + R + "(" + R + R + G + "s" + R + " what);\n"
         "    " + U + "properties" + R + ":\n"
         "      readonly " + G + "s" + R + " " + M + "Name" + R + " = 'abc';\n"
         "      readwrite u Level;\n"
         "  };\n"
         "  " + R + "node sub" + R + " {\n"
         "  };\n"
         "};\n";
}();
