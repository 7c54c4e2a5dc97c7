#include "debug/monitor.h"

#include <sstream>
#include <vector>

#include "run/commands.h"
#include "util/text.h"

namespace ksim::debug {

std::string BoardMonitor::help()
{
    return "monitor commands:\n" + command_help() + "  help                 this text\n";
}

DebugTarget::MonitorReply BoardMonitor::run(std::string_view command)
{
    std::vector<std::string> words;
    std::istringstream in{std::string(command)};
    for (std::string w; in >> w;) words.push_back(w);
    using R = DebugTarget::MonitorReply::Result;
    if (words.empty() || words[0] == "help") return {R::Done, help()};
    const CommandSpec* spec = find_command(words[0]);
    if (!spec) return {R::Unknown, "unknown monitor command " + quote(words[0]) + "; `monitor help` lists the commands"};
    std::vector<RawArg> positional;
    std::vector<std::pair<std::string, RawArg>> keyed;
    for (size_t i = 1; i < words.size(); ++i) {
        const auto eq = words[i].find('=');
        if (eq == std::string::npos) positional.push_back({RawArg::Form::Word, words[i]});
        else keyed.emplace_back(words[i].substr(0, eq), RawArg{RawArg::Form::Word, words[i].substr(eq + 1)});
    }
    try {
        return {R::Done, run_command(session_, parse_command(*spec, positional, keyed, Origin::Remote))};
    } catch (const CommandError& e) {
        return {R::Failed, e.what()};
    }
}

}  // namespace ksim::debug
