/*
 * Adds two requests to the command server that let a client drive and observe it in tests. The
 * first launches the test tool and translates its output lines into progress reports or end
 * results, with prompt answers flowing back to the tool's input. The second returns a fixed list
 * of drive names. The handlers are installed before launch, so that no early line goes unhandled.
 */
#include "daemon/main/test_tool_command.h"

#include "daemon/app/helper_app.h"
#include "daemon/server/command_server.h"

void vl_add_test_tool_request(VLCommandServer& server)
{
    server.addRequest(
        {"startTestTool:", vld::Answer::serial, 1, true, vld::Action::none},
        [](Controller& controller, const ns::Array& args, std::string*) -> ns::Value {
            const ns::Dict* request = args[0].dictPtr();
            // An argument that is not a dictionary is answered with -1, the same value as a failed
            // launch.
            if (!request) return ns::Value(-1);
            std::vector<std::string> argv;
            if (auto list = request->array("args"))
                for (const auto& v : *list) argv.push_back(v.stringValue());
            auto command = Command::commandWithPath(VLToolsFolder() + "/testtool");
            controller.adoptCommand(command, *request);
            // The handler lives in the command, so it holds the controller weakly and does not
            // prolong its life. Once the controller is gone, lines are still read and results
            // stored; only progress reports are dropped.
            std::weak_ptr<Controller> weak = controller.weak_from_this();
            command->setOutputHandler([weak](const CommandRef& c) {
                auto self = weak.lock();
                while (auto line = c->get_line()) {
                    // Checked once per line, so an abort takes effect when the tool next prints,
                    // and that line is discarded.
                    if (c->do_abort.load()) {
                        c->terminate();
                        return;
                    }
                    if (line->rfind("PROGRESS,", 0) == 0) {
                        // Skips the 9 characters of "PROGRESS,": "PROGRESS,42" reports 42, and
                        // text that is no number reports 0.
                        if (self) self->reportProgress(ns::Dict{{"current", std::atoll(line->c_str() + 9)}}, c);
                    } else if (line->rfind("PROMPT,", 0) == 0) {
                        if (self) self->reportProgress(ns::Dict{{"name", "BADBLK"}, {"info", line->substr(7)}}, c);
                    } else if (line->rfind("ERROR,", 0) == 0) {
                        // The search starts after "ERROR,": "ERROR,5,disk full" yields "disk
                        // full", while "ERROR,oops" has no second comma and yields "oops".
                        const auto comma = line->find(',', 6);
                        c->results().set("error", "failed");
                        c->results().set("info", comma == std::string::npos ? line->substr(6) : line->substr(comma + 1));
                    } else if (!line->empty()) {
                        // Each plain line replaces the one before. After an ERROR line it also
                        // replaces that line's info, while "error" stays set.
                        c->results().set("info", *line);
                    }
                }
            });
            command->setInteractiveHandler([](const CommandRef& c) {
                const ns::Value answer = c->valueForUndefinedKey("prompt_answer");
                // An answer without "skip" counts as false and sends "n". The newline ends the
                // line the tool is waiting for.
                c->write_string(answer["skip"].boolValue(false) ? "y\n" : "n\n");
            });
            if (!command->launchWithArgs(argv)) return ns::Value(-1);
            return ns::Value(command->serial());
        });
}

void vl_add_test_physical_drives_request(VLCommandServer& server, std::vector<std::string> names)
{
    server.addRequest({"testPhysicalDrives:", vld::Answer::dictionary, 1, true, vld::Action::none},
                      [names](Controller&, const ns::Array&, std::string*) -> ns::Value {
                          ns::Array list;
                          for (const auto& n : names) list.push_back(ns::Value(n));
                          return ns::Value(ns::Dict{{"names", ns::Value(std::move(list))}});
                      });
}
