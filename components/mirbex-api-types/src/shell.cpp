/*
 * Lists the JSON fields of the requests to open files, folders and links, of the speech-to-text
 * settings and result, and of the streaming messages. The streaming records are gathered into two
 * unions by direction, one for the client and one for the server, each told apart by its "type"
 * key.
 */
#include "mirbex/api_types/shell.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::shell {

MIRBEX_RECORD(OpenFileRequest, MIRBEX_FIELD(file_path));
MIRBEX_RECORD(ShowItemInFolderRequest, MIRBEX_FIELD(file_path));

// A link handed to the desktop's launcher: the shell's own bound (64 KiB,
// shell/url_check.hpp, one argument of a program), the link checked there.
MIRBEX_RECORD(OpenExternalRequest, MIRBEX_FIELD(url).max_bytes(std::size_t{64} * 1024));

MIRBEX_RECORD(CheckToolInstalledRequest, MIRBEX_FIELD(tool));

MIRBEX_RECORD(OpenFolderWithRequest, MIRBEX_FIELD(folder_path), MIRBEX_FIELD(tool));

MIRBEX_RECORD(OpenAISpeechToTextConfig, MIRBEX_FIELD(api_key), MIRBEX_FIELD(base_url), MIRBEX_FIELD(model),
              MIRBEX_FIELD(language), MIRBEX_FIELD(prompt), MIRBEX_FIELD(temperature));

MIRBEX_RECORD(DeepgramSpeechToTextConfig, MIRBEX_FIELD(api_key), MIRBEX_FIELD(base_url), MIRBEX_FIELD(model),
              MIRBEX_FIELD(language), MIRBEX_FIELD(detect_language), MIRBEX_FIELD(punctuate),
              MIRBEX_FIELD(smart_format));

// The settings of both services sit side by side, apart from the provider field, so switching
// provider need not discard the other one's settings.
MIRBEX_RECORD(SpeechToTextConfig, MIRBEX_FIELD(enabled), MIRBEX_FIELD(provider), MIRBEX_FIELD(auto_send),
              MIRBEX_FIELD(openai), MIRBEX_FIELD(deepgram));

MIRBEX_RECORD(SpeechToTextResult, MIRBEX_FIELD(text), MIRBEX_FIELD(model), MIRBEX_FIELD(provider),
              MIRBEX_FIELD(language).omit_when_none());

// Two keys are in camel case on the wire while their members are in snake case, so they are bound
// by explicit name; MIRBEX_FIELD would give "sample_rate".
MIRBEX_RECORD(SttStreamStart, MIRBEX_FIELD(format), field("sampleRate", &Self::sample_rate),
              MIRBEX_FIELD(channels), field("languageHint", &Self::language_hint));

// This record and the next two have no fields of their own: inside a union, the tag is the whole
// message, as in {"type":"stop"}.
MIRBEX_RECORD(SttStreamStop);
MIRBEX_RECORD(SttStreamReady);
MIRBEX_RECORD(SttStreamDone);

MIRBEX_TAGGED_UNION(SttStreamClientMessage, "type", {"start", "Start"}, {"stop", "Stop"});

MIRBEX_RECORD(SttStreamPartial, MIRBEX_FIELD(text));
MIRBEX_RECORD(SttStreamFinal, MIRBEX_FIELD(text));

// The text is under the key "msg", not "message" as in many other records.
MIRBEX_RECORD(SttStreamError, MIRBEX_FIELD(code), MIRBEX_FIELD(msg));

MIRBEX_TAGGED_UNION(SttStreamServerMessage, "type", {"ready", "Ready"}, {"partial", "Partial"},
                    {"final", "Final"}, {"done", "Done"}, {"error", "Error"});

}  // namespace mirbex::api_types::shell
