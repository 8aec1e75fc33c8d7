/* The outline of the example object /org/example/Obj (the test service's
 * introspect-sample.xml, with Name readable as 'abc' and Level not), printed
 * without colours or recursion. */
#pragma once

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
