#pragma once

// The commands a second start hands to the running instance, and how the running one
// carries them out. murkelerd and the desktop program share all of it, so a command
// means the same whichever of the two runs and whichever of the two is started again.

#include <functional>
#include <string>
#include <vector>

#include "app/single_instance.h"

namespace mk {

class TAgent;

// The surf mode a name of the command line stands for ("direct", "murkel", "super"),
// or -1.
int SurfModeByName(const std::string& name);

// The commands in a command line, in the words of "DO": "--mode NAME" gives "mode NAME",
// "--import-list FILE" gives "import-list FILE" (FILE as given: make it absolute first),
// "--check" (without a file), "--update-list", "--node-list" and "--announce" give their
// names. `rest` gets the other arguments, joined (what "CMDLINE" still carries).
std::vector<std::string> HandedCommands(const std::vector<std::string>& args, std::string* rest = nullptr);

// Carries out one command on the running agent (app thread) and says what came of it.
// Nothing here waits or asks the user: what would need a question is refused instead.
TInstanceReply CarryOutInstanceCommand(TAgent& agent, const std::string& command);

// Serves the commands on the agent's rendezvous (taken before): "DO" carries one out;
// "CMDLINE" is kept as before and the commands in it are carried out too, because older
// second starts hand them over only so; their outcome is told through the prompt.
// `carried_out` hears of every command after it ran (the desktop shows the list window
// for a check). Call after the agent's own OnCommandLine is set; it is kept.
void ServeInstanceCommands(
    TAgent& agent, std::function<void(const std::string& command, const TInstanceReply& reply)> carried_out = {});

// A second start's side. Returns -1 when no instance answers at `socket_path` (this start
// goes on by itself). Otherwise the instance was shown (when `show`), handed `rest` (when
// not empty) and each command in turn; each reply is printed, what was done to standard
// output, what was refused to standard error as "<program>: <text>"; returns 0 when all
// were done, 1 when one was refused or the instance went away meanwhile.
int HandOverCommands(const std::string& socket_path, const char* program, bool show,
                     const std::vector<std::string>& commands, const std::string& rest);

}  // namespace mk
