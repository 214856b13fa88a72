#pragma once
// The model service's script of a turn that a stop cuts on purpose: it asks
// for one tool call whose side effect is a line appended to `count`, then
// streams `piece` again and again and holds the stream open, so that a
// signal sent once the text is stored lands in the middle of it.

#include <filesystem>
#include <fstream>
#include <string>

#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

namespace mirbex::app::testing::e2e {

inline void push_tool_then_held_stream(engine_agent::testing::StandInLlm& llm,
                                       const std::filesystem::path& count, const std::string& piece) {
  using engine_agent::testing::ScriptedReply;
  llm.push(ScriptedReply::tools(
      {{"call_1", "ExecCommand", {{"cmd", "echo run >> '" + count.string() + "'"}, {"shell", "sh"}}}}));
  // Enough pieces for the stream's text to be stored as it comes.
  ScriptedReply streaming;
  for (int i = 0; i < 30; ++i) streaming.text.push_back(piece);
  streaming.hold_open = true;
  llm.push(streaming);
}

// The lines of `path`: how often the tool ran (none when it never did).
inline int lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace mirbex::app::testing::e2e
