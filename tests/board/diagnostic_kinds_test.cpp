// The kinds of the report's diagnostics are one table (trace/diag_kinds.h): --help, the report's schema and
// docs/report.md give the same kinds in the same words, and every kind the board's sources name is in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "run_sim.h"
#include "trace/diag_kinds.h"

namespace {

using simrun::slurp;

const std::string kSource = KESTREL_SOURCE_DIR;

std::vector<std::pair<std::string, std::string>> table()
{
    std::vector<std::pair<std::string, std::string>> kinds;
    for (const auto& k : ksim::diagnostic_kinds()) kinds.emplace_back(k.name, k.meaning);
    return kinds;
}

TEST(DiagnosticKinds, HelpSchemaAndDocsGiveTheTable)
{
    const auto kinds = table();
    ASSERT_GT(kinds.size(), 20u);
    std::set<std::string> names;
    for (const auto& [name, meaning] : kinds) {
        EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
        EXPECT_FALSE(meaning.empty()) << name;
        EXPECT_LE(meaning.size(), 88u) << name << ": one line of --help";
    }

    // --help: one line per kind.
    for (const char* args : {"--help", "--help all"}) {
        SCOPED_TRACE(args);
        const auto r = simrun::run(args);
        ASSERT_EQ(r.status, 0);
        for (const auto& [name, meaning] : kinds) {
            std::string line = "\n  " + name;
            line.resize(std::max<size_t>(line.size() + 1, 24), ' ');
            line.append(meaning).append("\n");
            EXPECT_NE(r.out.find(line), std::string::npos) << name;
        }
    }

    // The schema: the kind is one of the table's, each with the table's words.
    const auto schema = nlohmann::json::parse(slurp(kSource + "/docs/report.schema.json"));
    const auto& one_of = schema["properties"]["diagnostics"]["items"]["properties"]["kind"]["oneOf"];
    std::vector<std::pair<std::string, std::string>> in_schema;
    for (const auto& k : one_of) in_schema.emplace_back(k["const"], k["description"]);
    EXPECT_EQ(in_schema, kinds);

    // docs/report.md: a row per kind, in the table's order.
    const std::string doc = slurp(kSource + "/docs/report.md");
    const std::regex row(R"(^\| `([a-z0-9-]+)` \| [^|]+ \| ([^|]+) \|$)");
    std::vector<std::pair<std::string, std::string>> in_doc;
    std::istringstream lines(doc);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (std::regex_match(l, m, row)) in_doc.emplace_back(m[1], m[2]);
    }
    EXPECT_EQ(in_doc, kinds);
}

// Every kind a model can report: the kind constants of the sources (a string_view constant whose value is a
// lower-case word, as `adc_diag::Overrun = "overrun"`) and the kinds written out in a report call.
TEST(DiagnosticKinds, EveryKindTheSourcesNameIsInTheTable)
{
    std::set<std::string> known;
    for (const auto& [name, meaning] : table()) known.insert(name);
    const std::regex constant(R"re(constexpr std::string_view \w+ = "([a-z][a-z0-9]*(?:-[a-z0-9]+)*)";)re");
    const std::regex literal(R"re(\breport(?:_model|_at)?\((?:\s*"([a-z][a-z0-9]*(?:-[a-z0-9]+)*)"|[^,()"]*,\s*"([a-z][a-z0-9]*(?:-[a-z0-9]+)*)"))re");
    std::set<std::string> found;
    size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(kSource + "/sim/src")) {
        const auto ext = e.path().extension();
        if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
        ++files;
        const std::string text = slurp(e.path().string());
        for (const std::regex* re : {&constant, &literal})
            for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it)
                for (size_t g = 1; g < it->size(); ++g)
                    if ((*it)[g].matched && !known.count((*it)[g].str()))
                        ADD_FAILURE() << e.path() << ": kind '" << (*it)[g].str() << "' is not in trace/diag_kinds.cpp";
        for (std::sregex_iterator it(text.begin(), text.end(), constant), end; it != end; ++it) found.insert((*it)[1]);
    }
    EXPECT_GT(files, 50u);
    // Every kind of the table is a constant of the sources: the scan sees them all.
    EXPECT_EQ(found, known);
}

}  // namespace
