#pragma once
// The agent catalogue: one entry per row of `agent_metadata`, decoded
// leniently (a JSON column that does not read is logged and replaced by its
// default) and probed for availability. Probing runs nothing: it checks the
// enablement flag, the managed runtimes' platform support, paths and the
// search path.
//
// Running ACP agents report what they announced in their handshake through a
// CatalogSender: a bounded channel (256) that never makes a sender wait. One
// consumer task applies the reports in order to the table and the catalogue.
//
// Locking: the map sits behind a reader-writer lock that is only ever held
// for synchronous work (copies, probes, swaps), never across a database call
// or any other wait.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "mirbex/ai_agent/error.hpp"
#include "mirbex/ai_agent/protocol/channel.hpp"
#include "mirbex/api_types/agent_discovery.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/db/models/agent_metadata.hpp"
#include "mirbex/db/repository/agent.hpp"

namespace mirbex::ai_agent {

using api_types::agent_discovery::AgentHandshake;
using api_types::agent_discovery::AgentMetadata;
using api_types::agent_discovery::AgentUnavailableReason;

// ---- availability probing ----

// Why an agent cannot be launched. Same variants as the client form.
struct UnavailableReason {
  AgentUnavailableReason value;

  std::string to_string() const;  // the display text of the log lines
  AgentUnavailableReason to_client() const { return value; }
  bool operator==(const UnavailableReason&) const = default;
};

// The launch target, or why there is none; the first failing check wins.
std::expected<std::string, UnavailableReason> probe_resolved_command(const AgentMetadata& entry);
// One command text: an existing explicit path, a bare Node tool while the
// managed Node runtime supports this platform, or a name on the search path.
std::optional<std::string> probe_command_candidate(std::string_view command);

void log_probe_result(const AgentMetadata& entry, const std::optional<UnavailableReason>& reason);
void log_availability_summary(const std::unordered_map<std::string, AgentMetadata>& agents,
                              std::string_view message);
// The `unavailable_ids` field of the summary: at most 12 ids, then the count
// of the rest.
std::string summarize_unavailable_ids(const std::vector<std::string>& ids);

// ---- row decoding ----

// One free JSON column: none for NULL or for text that does not parse (with
// a warning naming the column).
std::optional<Json> parse_json(const std::optional<std::string>& text, std::string_view field);
// The entry of one row and its probe reason; none when the row's type or
// source is no known name. `probe` false leaves availability to a later
// refresh: only an agent that needs no command counts as available meanwhile.
std::optional<std::pair<AgentMetadata, std::optional<UnavailableReason>>> decode_row(
    db::AgentMetadataRow row, bool probe = true);
// Compact JSON text of a handshake value; none for none.
std::expected<std::optional<std::string>, AgentError> encode_optional(const std::optional<Json>& value,
                                                                      std::string_view field);

// ---- handshake reports ----

struct CatalogSyncMessage {
  struct Handshake {
    std::string agent_id;
    std::shared_ptr<AgentHandshake> handshake;
  };
  struct AuthOutcome {
    std::string agent_id;
    bool failed = false;
  };
  std::variant<Handshake, AuthOutcome> value;
};

class CatalogSender {
 public:
  CatalogSender() = default;
  explicit CatalogSender(protocol::Channel<CatalogSyncMessage>::Sender tx) : tx_(std::move(tx)) {}

  // Never waits: a full channel drops the message with a warning.
  void send(CatalogSyncMessage message) const;
  void send_partial(std::string agent_id, AgentHandshake handshake) const;

 private:
  protocol::Channel<CatalogSyncMessage>::Sender tx_;
};

// The configuration-option steps a handshake goes through before it is
// stored; they belong to the ACP agent manager, which hands them over. The
// defaults leave a report as it is.
struct HandshakeEnrichment {
  // (stored config options, reported ones) -> value to store, or none to
  // keep the reported one.
  std::function<std::optional<Json>(const std::optional<Json>&, const Json&)> merge_config_option_values;
  std::function<AgentHandshake(AgentHandshake)> enrich_handshake_with_config_option_catalog;
};

class AgentRegistry : public std::enable_shared_from_this<AgentRegistry> {
 public:
  static constexpr std::size_t kCatalogCapacity = 256;

  // Empty until hydrate; starts the handshake consumer on `executor`, a task
  // of the registry's own group.
  static std::shared_ptr<AgentRegistry> create(boost::asio::any_io_executor executor,
                                               std::shared_ptr<const db::IAgentMetadataRepository> repo,
                                               HandshakeEnrichment enrichment = {});

  // Loads the catalogue. Its availability is probed at once, or once the
  // search path is known while it is still pending (at start-up), or, given
  // `probe_after`, only once that has ended too (a task of the registry's
  // group, on the blocking pool): the start-up serves its first answer
  // without the probes' lookups. A reader that comes before that probe (and
  // after the search path is known) makes it itself, first.
  boost::asio::awaitable<std::expected<void, AgentError>> hydrate(
      std::optional<boost::asio::awaitable<void>> probe_after = std::nullopt);
  void refresh_availability();
  // Runs the probe hydrate put off, when one is owed and the search path is
  // known; every reader below calls it first.
  void pay_owed_probe() const;
  boost::asio::awaitable<std::expected<void, AgentError>> invalidate_and_rehydrate();

  std::optional<AgentMetadata> get(std::string_view id) const;
  std::optional<AgentMetadata> find_builtin_by_backend(std::string_view backend) const;
  // Ordered by sort_order, then name; authentication flags read afresh.
  boost::asio::awaitable<std::vector<AgentMetadata>> list_all() const;
  std::vector<std::pair<AgentMetadata, std::optional<UnavailableReason>>> diagnostic_snapshot() const;

  CatalogSender sender() const { return CatalogSender(catalog_tx_); }

  // Ends the handshake consumer and returns once it has ended (at most
  // `limit`); reports sent after it are not applied.
  boost::asio::awaitable<void> stop(std::chrono::steady_clock::duration limit);

  // Steps of the consumer.
  boost::asio::awaitable<void> note_auth_outcome(std::string agent_id, bool failed);
  boost::asio::awaitable<std::expected<void, AgentError>> apply_handshake_inner(std::string agent_id,
                                                                                AgentHandshake handshake);

 private:
  AgentRegistry(std::shared_ptr<const db::IAgentMetadataRepository> repo,
                protocol::Channel<CatalogSyncMessage>::Sender tx, HandshakeEnrichment enrichment);
  // Probes every entry (mutex_ held exclusively).
  void probe_locked();

  std::shared_ptr<const db::IAgentMetadataRepository> repo_;
  protocol::Channel<CatalogSyncMessage>::Sender catalog_tx_;
  HandshakeEnrichment enrichment_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, AgentMetadata> agents_;
  // Set while a probe put off by hydrate's `probe_after` has not run.
  std::atomic<bool> probe_owed_ = false;
  // The handshake consumer; stop() ends it (the registry's end cancels it).
  std::unique_ptr<common::async::TaskGroup> tasks_;
};

// The catalogue order: sort_order, then name in byte order; sorts are stable.
bool catalogue_before(const AgentMetadata& a, const AgentMetadata& b);
void sort_catalogue(std::vector<AgentMetadata>& entries);

}  // namespace mirbex::ai_agent
