// Readers under odd input: part 3 of the targets.

#include "fuzz_targets.hpp"

namespace mirbex::api_types::fuzz {

// T need not be a single record: for std::vector<mcp::McpToolResponse> the whole text is an array,
// and the word "list" in the label marks this. Records that take one of several shapes get an
// example per shape, since one text can exercise only one of them: SttStreamClientMessage has a
// `start` with its audio fields and a bare `stop`, and the server message has `error` and
// `partial`. A new shape stays without an example until one is added here. DirOrFileResponse
// contains itself, so its example goes two levels down and ends in an empty `children` list.
std::vector<Target> targets_part_3() {
  // In the ZipRequest example the entry `["b",null,"/f"]` means name `b`, no content and file_path
  // `/f`. The null has to stay, or `/f` would be taken as content; once written, the entry is an
  // object with all three keys. Transports come both as `["http","u",{"H":"v"}]` and as an object
  // with a `type` key. `original_json` holds `"{}"`, a string that contains JSON and not a nested
  // object, so its text must survive as it is. The workbook row `[1,"a",null]` puts three kinds of
  // value side by side, and its `merges` entry gives `s` as an object but `e` as an array.
  return {
      target<market::InstallMarketAssistantRequest>("InstallMarketAssistantRequest",
                                                    {R"({"expected_version":"1","expected_sha256":"ab"})"}),
      target<market::MarketConfirmRequest>("MarketConfirmRequest", {R"({"confirm":true})"}),
      target<market::MarketEntry>(
          "MarketEntry",
          {R"({"kind":"assistant","id":"w","version":"1","tier":"official","author":{"id":"u","name":"n"},)"
           R"("package":{"sha256":"ab","size":1},"display":{"name":"n","name_en":"n","summary":"s",)"
           R"("description":"d","category":"c","icon":"i"},"invisible_chars":0,"install_block":"revoked",)"
           R"("installed":{"kind":"assistant","id":"w","version":"1","package_sha256":"ab","package_size":1,)"
           R"("tier":"official","author":{"id":"u","name":"n"},"catalog_cert_serial":1,"catalog_sequence":2,)"
           R"("catalog_issued_at":3,"installed_at":4,"updated_at":5,"status":"revoked","revocation":{"reason":"r",)"
           R"("revoked_at":1,"applied_at":2,"invisible_chars":0},"needs_reinstall":true,"listed":true},"action":"none"})"}),
      target<extension::DisableExtensionRequest>("DisableExtensionRequest", {R"({"name":"e","reason":"r"})"}),
      target<extension::PermissionSummaryResponse>(
          "PermissionSummaryResponse",
          {R"({"permissions":{"shell":true},"risk_level":"dangerous","details":[{"permission":"shell",)"
           R"("level":"full","description":"d"}]})"}),
      target<skill::MaterializeSkillsRequest>("MaterializeSkillsRequest",
                                              {R"({"conversation_id":"c","enabled_skills":["a"]})"}),
      target<skill::WriteAssistantRuleRequest>("WriteAssistantRuleRequest", {R"(["a","c","en-US"])"}),
      target<mcp::CreateMcpServerRequest>(
          "CreateMcpServerRequest",
          {R"({"name":"n","description":"d","transport":{"type":"stdio","command":"c","args":["a"],)"
           R"("env":{"K":"v"}},"original_json":"{}","builtin":true})",
           R"(["n",null,["http","u",{"H":"v"}]])"}),
      target<mcp::UpdateMcpServerRequest>(
          "UpdateMcpServerRequest",
          {R"({"description":null,"original_json":"o","transport":{"type":"sse","url":"u"},"builtin":false})"}),
      target<mcp::BatchImportMcpServersRequest>(
          "BatchImportMcpServersRequest",
          {R"({"servers":[{"name":"n","transport":["stdio","c"],"enabled":false}]})"}),
      target<mcp::TestMcpConnectionRequest>("TestMcpConnectionRequest",
                                            {R"(["i","n",{"type":"http","url":"u"},"s"])"}),
      target<mcp::ImportAgentConfigsRequest>("ImportAgentConfigsRequest",
                                             {R"({"source":"zaredo","names":["a","b"]})"}),
      target<std::vector<mcp::McpToolResponse>>(
          "McpToolResponse list", {R"([{"name":"t","description":"d","input_schema":{"type":"object"}}])"}),
      target<mcp::DetectedMcpServerResponse>(
          "DetectedMcpServerResponse",
          {R"({"source":"claude","servers":[{"id":"detected_a","name":"a","enabled":false,"transport":)"
           R"({"type":"stdio","command":"c","env":{"K":"***"}},"tools":[{"name":"t"}],)"
           R"("last_test_status":"disconnected","original_json":"{}","builtin":false,"created_at":0,)"
           R"("updated_at":0,"importable":false,"import_skip_reason":"r"}]})"}),
      target<mcp::McpConnectionTestResult>(
          "McpConnectionTestResult",
          {R"({"success":false,"error":"e","code":"TIMEOUT","details":{"timeout_seconds":30},"needs_auth":true,)"
           R"("auth_method":"basic","www_authenticate":"Basic"})"}),
      target<auth::LoginRequest>("LoginRequest", {R"({"username":"u","password":"secret-password"})"}),
      target<auth::ChangePasswordRequest>("ChangePasswordRequest", {R"(["old","new-password"])"}),
      target<file::ZipRequest>(
          "ZipRequest",
          {R"({"path":"p","request_id":"r","files":[{"name":"a","content":"c"},["b",null,"/f"]]})"}),
      target<file::CopyFilesRequest>("CopyFilesRequest",
                                     {R"({"file_paths":["a"],"workspace":"w","source_root":"s"})"}),
      target<file::SnapshotDiscardRequest>("SnapshotDiscardRequest",
                                           {R"({"workspace":"w","file_path":"f","operation":"modify"})"}),
      target<file::DirOrFileResponse>(
          "DirOrFileResponse",
          {R"({"name":"a","full_path":"/a","relative_path":"a","is_dir":true,"is_file":false,"children":)"
           R"([{"name":"b","full_path":"/a/b","relative_path":"a/b","is_dir":true,"is_file":false,"children":[]}]})"}),
      target<file::BrowseDirectoryResponse>(
          "BrowseDirectoryResponse",
          {R"({"currentPath":"/","parentPath":"/x","items":[{"name":"a","path":"/a","isDirectory":true,)"
           R"("isFile":false,"size":1,"modified":2}],"canGoUp":false,"truncated":true,"isRoot":true})"}),
      target<office::SaveSnapshotRequest>(
          "SaveSnapshotRequest",
          {R"({"target":{"content_type":"code","file_path":"f","title":"t","language":"cpp"},"content":"x"})"}),
      target<office::DocumentConversionRequest>("DocumentConversionRequest", {R"(["f","ppt-json","w"])"}),
      target<office::DetectVellOfficeRequest>("DetectVellOfficeRequest", {R"([null,true,1000])"}),
      target<std::vector<office::PreviewSnapshotInfoDto>>(
          "PreviewSnapshotInfoDto list",
          {R"([{"id":"s","label":"l","created_at":1,"size":2,"content_type":"pdf","file_name":"n","file_path":"p"}])"}),
      target<office::ExcelWorkbookData>(
          "ExcelWorkbookData",
          {R"({"sheets":[{"name":"s","data":[[1,"a",null]],"merges":[{"s":{"r":0,"c":0},"e":[1,1]}],)"
           R"("images":[{"row":1,"col":2,"src":"x","width":3,"alt":"a"}]}]})"}),
      target<shell::OpenFolderWithRequest>("OpenFolderWithRequest",
                                           {R"({"folder_path":"f","tool":"explorer"})"}),
      target<shell::SpeechToTextConfig>(
          "SpeechToTextConfig",
          {R"({"enabled":true,"provider":"deepgram","auto_send":false,"openai":{"api_key":"k","model":"m",)"
           R"("temperature":0.5},"deepgram":{"api_key":"dg-key-12345","model":"nova","punctuate":true}})"}),
      target<shell::SttStreamClientMessage>(
          "SttStreamClientMessage",
          {R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":1,"languageHint":"en"})",
           R"({"type":"stop"})"}),
      target<shell::SttStreamServerMessage>(
          "SttStreamServerMessage",
          {R"({"type":"error","code":"STT_UNKNOWN","msg":"m"})", R"({"type":"partial","text":"t"})"}),
  };
}

}  // namespace mirbex::api_types::fuzz
