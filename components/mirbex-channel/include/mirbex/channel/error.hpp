#pragma once
// The one error of every channel operation: a kind and its text, shown as the
// kind's fixed prefix followed by the text; the database kind carries the
// database error and shows its own text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mirbex/db/error.hpp"

namespace mirbex::channel {

class ChannelError {
 public:
  enum class Kind : std::uint8_t {
    PluginNotFound,
    InvalidPluginType,
    PluginAlreadyRunning,
    InvalidConfig,
    ConnectionFailed,
    PairingCodeNotFound,
    PairingCodeExpired,
    PairingCodeProcessed,
    UserNotFound,
    UserNotAuthorized,
    SessionNotFound,
    EncryptionFailed,
    DecryptionFailed,
    PlatformApi,
    SendFailed,
    Database,
    Json,
  };

  ChannelError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ChannelError(db::DbError error)  // NOLINT(google-explicit-constructor): repository errors pass through
      : kind_(Kind::Database), db_(std::move(error)) {}

  static ChannelError plugin_not_found(std::string t) { return {Kind::PluginNotFound, std::move(t)}; }
  static ChannelError invalid_plugin_type(std::string t) { return {Kind::InvalidPluginType, std::move(t)}; }
  static ChannelError invalid_config(std::string t) { return {Kind::InvalidConfig, std::move(t)}; }
  // A configuration value the request gave past its bound: the request
  // field that held it ("credentials.token") and what is wrong with it.
  static ChannelError invalid_field(std::string field, std::string t) {
    ChannelError error{Kind::InvalidConfig, std::move(t)};
    error.field_ = std::move(field);
    return error;
  }
  static ChannelError connection_failed(std::string t) { return {Kind::ConnectionFailed, std::move(t)}; }
  static ChannelError pairing_code_not_found(std::string t) {
    return {Kind::PairingCodeNotFound, std::move(t)};
  }
  static ChannelError pairing_code_expired(std::string t) { return {Kind::PairingCodeExpired, std::move(t)}; }
  static ChannelError pairing_code_processed(std::string t) {
    return {Kind::PairingCodeProcessed, std::move(t)};
  }
  static ChannelError encryption_failed(std::string t) { return {Kind::EncryptionFailed, std::move(t)}; }
  static ChannelError decryption_failed(std::string t) { return {Kind::DecryptionFailed, std::move(t)}; }
  static ChannelError platform_api(std::string t) { return {Kind::PlatformApi, std::move(t)}; }
  static ChannelError send_failed(std::string t) { return {Kind::SendFailed, std::move(t)}; }
  static ChannelError json(std::string t) { return {Kind::Json, std::move(t)}; }
  // A send refused because another turn holds the conversation now: shown
  // as any failed send, but it passes once that turn has let go.
  static ChannelError conversation_held(std::string t) {
    ChannelError error{Kind::SendFailed, std::move(t)};
    error.held_ = true;
    return error;
  }

  // An edit the platform has not taken yet that the plugin writes again
  // itself (WeCom's closing frame refused for now): shown as any failed
  // send; ChannelSender::edit_settled waits for how it ends.
  static ChannelError edit_pending(std::string t) {
    ChannelError error{Kind::SendFailed, std::move(t)};
    error.pending_ = true;
    return error;
  }

  Kind kind() const noexcept { return kind_; }
  // The request field at fault (invalid_field); none otherwise.
  const std::optional<std::string>& field() const noexcept { return field_; }
  // The text the kind carries (empty for the database kind).
  const std::string& text() const noexcept { return text_; }
  // The wrapped database error of the database kind.
  const db::DbError* db_error() const noexcept { return db_ ? &*db_ : nullptr; }
  // Whether the store failure behind this error may pass (db::DbError's
  // judgment, kept by the conversation's errors too): a message or a
  // delivery it failed waits and is tried again, never dropped.
  common::StoreFault store_fault() const noexcept { return db_ ? db_->store_fault() : store_; }
  bool store_may_pass() const noexcept { return store_fault() != common::StoreFault::None; }
  ChannelError&& with_store_fault(common::StoreFault fault) && {
    store_ = fault;
    return std::move(*this);
  }
  bool is_conversation_held() const noexcept { return held_; }
  bool is_edit_pending() const noexcept { return pending_; }
  // "Plugin not found: x", "Pairing code expired: 123456", ...
  std::string display() const;

  // What a platform's refusal says beyond its text. A retry time: the
  // platform asked to wait (a rate limit with its retry field) or failed for
  // a while (a server error); the same call may pass after that wait.
  std::optional<std::chrono::milliseconds> retry_after() const noexcept { return retry_after_; }
  ChannelError&& with_retry_after(std::chrono::milliseconds wait) && {
    retry_after_ = wait;
    return std::move(*this);
  }
  // The platform could not read the message's markup: the same text may
  // pass as plain text.
  bool markup_refused() const noexcept { return markup_refused_; }
  ChannelError&& with_markup_refused() && {
    markup_refused_ = true;
    return std::move(*this);
  }
  // The platform refused the plugin's credentials (a revoked token, a wrong
  // secret): the same call cannot pass until they change, so a connection
  // loop ends at once instead of trying again.
  bool credential_refused() const noexcept { return credential_refused_; }
  ChannelError&& with_credential_refused() && {
    credential_refused_ = true;
    return std::move(*this);
  }
  // The call never reached the platform (no connection to it came free in
  // time): it says nothing of whether the platform takes the plugin's
  // calls, though the same call may pass later.
  bool unreached() const noexcept { return unreached_; }
  ChannelError&& with_unreached() && {
    unreached_ = true;
    return std::move(*this);
  }
  // The plugin wrote the call again itself until its own limit (WeCom's
  // closing frame over the frequency limit): it may pass later, but the
  // platform named no wait. The relay does not try it again; whoever keeps
  // it (the outbox) paces its tries by its own waits.
  bool retries_spent() const noexcept { return retries_spent_; }
  ChannelError&& with_retries_spent() && {
    retries_spent_ = true;
    return std::move(*this);
  }

 private:
  Kind kind_;
  std::string text_;
  std::optional<db::DbError> db_;
  std::optional<std::string> field_;
  std::optional<std::chrono::milliseconds> retry_after_;
  bool markup_refused_ = false;
  bool credential_refused_ = false;
  bool unreached_ = false;
  bool retries_spent_ = false;
  common::StoreFault store_ = common::StoreFault::None;
  bool held_ = false;
  bool pending_ = false;
};

// The retry time of a platform's server error that names none.
inline constexpr std::chrono::milliseconds kServerFaultWait{1000};

template <class T>
using ChannelResult = std::expected<T, ChannelError>;

}  // namespace mirbex::channel
