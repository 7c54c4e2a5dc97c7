#pragma once
// kestrel-sim run as a user runs it, for the CLI tests: exit status, standard output and standard error.
#include <iostream>
#include <string>

#include "test_support.h"

namespace simrun {

using ktest::Result;
using ktest::slurp;

// The image the tests run.
inline const std::string kElf = KESTREL_ELF;

// Lines in `s` (its newlines).
inline size_t lines(const std::string& s)
{
    size_t n = 0;
    for (const char c : s) n += c == '\n';
    return n;
}

// kestrel-sim with `args` (shell words: quoting and redirections work as in a terminal).
inline Result run(const std::string& args) { return ktest::run_command(std::string(KESTREL_SIM) + " " + args); }

// A Python check of an XML file (the script in `dir`): 0 when it parses and has what `check` asserts.
inline int python_xml(const ktest::TempDir& dir, const std::string& path, const std::string& check)
{
    const std::string script =
        dir.write("check.py", "import sys, xml.etree.ElementTree as E\nroot = E.parse(sys.argv[1]).getroot()\n" + check + "\n");
    const Result r = ktest::run_command("/usr/bin/python3 " + script + " " + path);
    if (r.status != 0) std::cerr << r.out << r.err;
    return r.status;
}

}  // namespace simrun
