#pragma once
// libgit2, loaded on first use (see mirbex/common/shared_library.hpp): the
// functions the workspace snapshots call, as typed pointers. No object of the
// program refers to a libgit2 symbol, so a server that never takes a snapshot
// never loads it, nor the libraries it brings.

#include <git2.h>

#include <expected>
#include <string>

namespace mirbex::file::detail {

struct GitLibrary {
  decltype(&::git_libgit2_init) libgit2_init = nullptr;
  decltype(&::git_error_last) error_last = nullptr;

  decltype(&::git_repository_open) repository_open = nullptr;
  decltype(&::git_repository_open_ext) repository_open_ext = nullptr;
  decltype(&::git_repository_init) repository_init = nullptr;
  decltype(&::git_repository_free) repository_free = nullptr;
  decltype(&::git_repository_set_workdir) repository_set_workdir = nullptr;
  decltype(&::git_repository_workdir) repository_workdir = nullptr;
  decltype(&::git_repository_config) repository_config = nullptr;
  decltype(&::git_repository_index) repository_index = nullptr;
  decltype(&::git_repository_head) repository_head = nullptr;
  decltype(&::git_repository_odb) repository_odb = nullptr;
  decltype(&::git_repository_path) repository_path = nullptr;
  decltype(&::git_repository_commondir) repository_commondir = nullptr;

  decltype(&::git_config_set_string) config_set_string = nullptr;
  decltype(&::git_config_free) config_free = nullptr;

  decltype(&::git_index_add_all) index_add_all = nullptr;
  decltype(&::git_index_add) index_add = nullptr;
  decltype(&::git_index_get_bypath) index_get_bypath = nullptr;
  decltype(&::git_index_caps) index_caps = nullptr;
  decltype(&::git_index_conflict_remove) index_conflict_remove = nullptr;
  decltype(&::git_index_has_conflicts) index_has_conflicts = nullptr;
  decltype(&::git_index_remove_bypath) index_remove_bypath = nullptr;
  decltype(&::git_index_write) index_write = nullptr;
  decltype(&::git_index_write_tree) index_write_tree = nullptr;
  decltype(&::git_index_free) index_free = nullptr;

  decltype(&::git_tree_lookup) tree_lookup = nullptr;
  decltype(&::git_tree_free) tree_free = nullptr;
  decltype(&::git_tree_entry_bypath) tree_entry_bypath = nullptr;
  decltype(&::git_tree_entry_id) tree_entry_id = nullptr;
  decltype(&::git_tree_entry_filemode) tree_entry_filemode = nullptr;
  decltype(&::git_tree_entry_free) tree_entry_free = nullptr;

  decltype(&::git_signature_now) signature_now = nullptr;
  decltype(&::git_signature_free) signature_free = nullptr;
  decltype(&::git_commit_create) commit_create = nullptr;
  decltype(&::git_commit_tree) commit_tree = nullptr;
  decltype(&::git_object_free) object_free = nullptr;

  decltype(&::git_reference_shorthand) reference_shorthand = nullptr;
  decltype(&::git_reference_peel) reference_peel = nullptr;
  decltype(&::git_reference_free) reference_free = nullptr;
  decltype(&::git_reference_name_to_id) reference_name_to_id = nullptr;

  decltype(&::git_odb_read_header) odb_read_header = nullptr;
  decltype(&::git_odb_open_wstream) odb_open_wstream = nullptr;
  decltype(&::git_odb_stream_write) odb_stream_write = nullptr;
  decltype(&::git_odb_stream_finalize_write) odb_stream_finalize_write = nullptr;
  decltype(&::git_odb_stream_free) odb_stream_free = nullptr;
  decltype(&::git_odb_free) odb_free = nullptr;
  decltype(&::git_odb_num_backends) odb_num_backends = nullptr;
  decltype(&::git_blob_lookup) blob_lookup = nullptr;
  decltype(&::git_blob_rawcontent) blob_rawcontent = nullptr;
  decltype(&::git_blob_rawsize) blob_rawsize = nullptr;
  decltype(&::git_blob_free) blob_free = nullptr;
  decltype(&::git_blob_create_from_buffer) blob_create_from_buffer = nullptr;
  decltype(&::git_blob_create_from_stream) blob_create_from_stream = nullptr;
  decltype(&::git_blob_create_from_stream_commit) blob_create_from_stream_commit = nullptr;
  decltype(&::git_filter_list_load) filter_list_load = nullptr;
  decltype(&::git_filter_list_free) filter_list_free = nullptr;

  decltype(&::git_status_options_init) status_options_init = nullptr;
  decltype(&::git_status_list_new) status_list_new = nullptr;
  decltype(&::git_status_list_entrycount) status_list_entrycount = nullptr;
  decltype(&::git_status_byindex) status_byindex = nullptr;
  decltype(&::git_status_list_free) status_list_free = nullptr;

  decltype(&::git_reset) reset = nullptr;
  decltype(&::git_reset_default) reset_default = nullptr;
  decltype(&::git_checkout_options_init) checkout_options_init = nullptr;
  decltype(&::git_checkout_head) checkout_head = nullptr;

  decltype(&::git_branch_iterator_new) branch_iterator_new = nullptr;
  decltype(&::git_branch_next) branch_next = nullptr;
  decltype(&::git_branch_name) branch_name = nullptr;
  decltype(&::git_branch_iterator_free) branch_iterator_free = nullptr;
};

// Opens libgit2.so.1.5, binds every function above and initialises the
// library, once, on the first call from any thread; later calls return that
// outcome. The error names the library and gives the loader's reason.
const std::expected<GitLibrary, std::string>& load_git();

// The table, for code that only runs once load_git() succeeded.
inline const GitLibrary& libgit2() { return *load_git(); }

// The text of the library's last error on this thread ("unknown error" when
// it recorded none).
std::string git_error_text();
// The class of that error (GIT_ERROR_NONE when it recorded none).
int git_error_class();

}  // namespace mirbex::file::detail
