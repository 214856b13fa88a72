#include "mirbex/tunnel/remote/catalog_methods.hpp"

#include <limits>

#include "mirbex/tunnel/remote/methods.hpp"
#include "mirbex/tunnel/rpc/section.hpp"
#include "remote/job_method.hpp"

namespace mirbex::tunnel::remote {

namespace catalog_jobs {
using namespace method_kit;
namespace {

constexpr std::string_view kListUnread = "a list could not be read";

struct Listed {
  Json items = Json::array();
  bool more = false;
};

// Takes entries in order while their JSON adds up to at most the byte
// budget (the first one always, when it can be written) and the cap allows.
template <class Entry>
Listed listed(const std::vector<Entry>& entries, std::size_t cap) {
  Listed out;
  std::uint64_t total = 0;
  for (const Entry& entry : entries) {
    if (out.items.size() >= cap) {
      out.more = true;
      break;
    }
    Json json = entry.to_json();
    const auto text = rpc::result_text(json);
    if (!text) {
      // Not writable as JSON: the list ends before it.
      out.more = true;
      break;
    }
    const std::uint64_t add = static_cast<std::uint64_t>(text->size()) + 1;
    total = add > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + add;
    if (!out.items.empty() && total > kCatalogBytes) {
      out.more = true;
      break;
    }
    out.items.push_back(std::move(json));
  }
  return out;
}

Json answer_of(Listed listed) {
  return Json::object({{"has_more", listed.more}, {"items", std::move(listed.items)}});
}

// ---- workspace.list ----

Step workspace_job(std::shared_ptr<const WorkspaceAllowList> workspaces) {
  std::expected<std::vector<WorkspaceItem>, TunnelError> items;
  items = co_await workspaces->listing();
  if (!items) co_return std::unexpected(RpcError::internal("the allow list could not be read"));
  std::vector<catalog::Workspace> shown;
  for (const WorkspaceItem& item : *items) {
    if (item.valid) shown.push_back(catalog::Workspace::make(item.id, item.name, item.path_display));
  }
  co_return answer_of(listed(shown, kMaxWorkspaces));
}

class WorkspaceList final : public rpc::Method {
 public:
  explicit WorkspaceList(std::shared_ptr<const WorkspaceAllowList> workspaces)
      : workspaces_(std::move(workspaces)) {}
  MethodSpec spec() const override { return {"workspace.list", 1, false, false, false}; }
  std::expected<Accepted, RpcError> accept(Params&) const override {
    return Accepted([workspaces = workspaces_](Call) { return workspace_job(workspaces); });
  }

 private:
  std::shared_ptr<const WorkspaceAllowList> workspaces_;
};

// ---- assistant.list ----

Step assistant_job(std::shared_ptr<CatalogPort> catalog, std::shared_ptr<const DeviceRegistry> registry,
                   Call call) {
  std::optional<std::string> lang;
  if (registry) {
    std::expected<std::optional<std::string>, db::DbError> read;
    read = co_await registry->lang_of(call.device());
    if (read) lang = std::move(*read);  // a failed read counts as no language
  }
  PortResult<std::vector<catalog::Assistant>> got;
  got = co_await catalog->assistants(std::move(lang));
  if (!got) {
    if (got.error() == PortError::Busy) co_return std::unexpected(RpcError(ErrorCode::Busy));
    co_return std::unexpected(RpcError::internal(kListUnread));
  }
  co_return answer_of(listed(*got, kMaxAssistants));
}

class AssistantList final : public rpc::Method {
 public:
  AssistantList(std::shared_ptr<CatalogPort> catalog, std::shared_ptr<const DeviceRegistry> registry)
      : catalog_(std::move(catalog)), registry_(std::move(registry)) {}
  MethodSpec spec() const override { return {"assistant.list", 1, false, false, false}; }
  std::expected<Accepted, RpcError> accept(Params&) const override {
    return Accepted([catalog = catalog_, registry = registry_](Call call) {
      return assistant_job(catalog, registry, std::move(call));
    });
  }

 private:
  std::shared_ptr<CatalogPort> catalog_;
  std::shared_ptr<const DeviceRegistry> registry_;
};

// ---- model.list ----

Step model_job(std::shared_ptr<CatalogPort> catalog, std::optional<std::string> assistant_id) {
  const bool named = assistant_id.has_value();
  PortResult<ModelCatalog> got;
  got = co_await catalog->models(std::move(assistant_id));
  if (!got) {
    if (got.error() == PortError::Busy) co_return std::unexpected(RpcError(ErrorCode::Busy));
    if (named && got.error() == PortError::NotFound) co_return std::unexpected(RpcError(ErrorCode::NotFound));
    co_return std::unexpected(RpcError::internal(kListUnread));
  }
  Listed models = listed(got->models, kMaxModels);
  std::optional<std::string> default_id;
  if (named && got->default_id) {
    for (const Json& item : models.items) {
      if (item["id"].get_ref<const std::string&>() == *got->default_id) {
        default_id = *got->default_id;
        break;
      }
    }
  }
  Json answer = answer_of(std::move(models));
  if (default_id) answer["default_id"] = std::move(*default_id);
  co_return answer;
}

class ModelListing final : public rpc::Method {
 public:
  explicit ModelListing(std::shared_ptr<CatalogPort> catalog) : catalog_(std::move(catalog)) {}
  MethodSpec spec() const override { return {"model.list", 1, false, false, false}; }
  std::expected<Accepted, RpcError> accept(Params& p) const override {
    auto assistant = opt_id(p, "assistant_id");
    if (!assistant) return std::unexpected(assistant.error());
    return Accepted([catalog = catalog_, assistant = std::move(*assistant)](Call) mutable {
      return model_job(catalog, std::move(assistant));
    });
  }

 private:
  std::shared_ptr<CatalogPort> catalog_;
};

}  // namespace
}  // namespace catalog_jobs

std::vector<std::shared_ptr<const rpc::Method>> catalog_methods(
    std::shared_ptr<CatalogPort> catalog, std::shared_ptr<const WorkspaceAllowList> workspaces,
    std::shared_ptr<const DeviceRegistry> registry) {
  return {std::make_shared<catalog_jobs::WorkspaceList>(std::move(workspaces)),
          std::make_shared<catalog_jobs::AssistantList>(catalog, std::move(registry)),
          std::make_shared<catalog_jobs::ModelListing>(catalog)};
}

}  // namespace mirbex::tunnel::remote
