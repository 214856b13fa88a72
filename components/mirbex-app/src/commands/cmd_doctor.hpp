#pragma once
// doctor: a printed self-check for support. It builds the agent catalogue the
// server builds at start-up, from the same database and the same enriched
// PATH, and prints the environment, the managed runtimes and one row per
// agent. It starts no server, takes no data-folder lock and changes nothing a
// server start would not (opening the database may create and migrate it).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bootstrap/process_report.hpp"
#include "mirbex/ai_agent/registry.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"

namespace mirbex::app {

using DoctorAgentRow = std::pair<ai_agent::AgentMetadata, std::optional<ai_agent::UnavailableReason>>;

// The banner, the environment facts and the runtime rows, ending with an
// empty line.
std::string doctor_environment_text(const std::string& path_text, const std::filesystem::path& data_dir,
                                    const std::vector<runtime::node_runtime::DoctorRow>& node_rows,
                                    const std::vector<runtime::node_runtime::DoctorRow>& acp_rows);
// What an agent launched through a managed ACP tool runs, by tool id (the
// launch an available built-in agent resolves to): "<tool id>: " and the
// tool's doctor detail (its entry script, or where it is expected).
using ManagedLaunches = std::map<std::string, std::string>;
ManagedLaunches managed_launches(const std::vector<runtime::node_runtime::DoctorRow>& acp_rows);
// The launches of "node", "npm" and "npx" from the Node.js rows: the
// program's path where the runtime is, else the row's detail.
ManagedLaunches node_launches(const std::vector<runtime::node_runtime::DoctorRow>& node_rows);

// The summary, the table and, when an agent is missing, the tip. An
// available agent shows its resolved launch path; one that resolves to a
// managed tool shows that tool's launch from `launches`.
std::string doctor_snapshot_text(const std::vector<DoctorAgentRow>& rows,
                                 const ManagedLaunches& launches = {});

// Writes doctor_environment_text for the runtime rows of this process.
void print_environment(const std::string& path_text, const std::filesystem::path& data_dir);
void print_snapshot(const std::vector<DoctorAgentRow>& rows, const ManagedLaunches& launches);

boost::asio::awaitable<std::expected<int, CliBoundaryError>> run_doctor(std::string path_text,
                                                                        std::filesystem::path data_dir);

}  // namespace mirbex::app
