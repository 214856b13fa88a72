/*
 * Loads libgit2 at run time and gives the rest of the program its functions through one GitLibrary
 * table. load_git() must have succeeded before libgit2() is used, and so before either error
 * function here, since both go through that table. The outcome of the load is shared by all
 * threads, while the last error the two functions read is kept by libgit2 per thread.
 */
#include "git_library.hpp"

#include <vector>

#include "mirbex/common/shared_library.hpp"

namespace mirbex::file::detail {

namespace {

// Loads the library, fills the table, then initialises libgit2, in that order, because the
// initialiser is itself called through a bound pointer. A failure at either stage comes back as
// text in the unexpected value.
std::expected<GitLibrary, std::string> open_git() {
  auto bind_all = [](const common::SharedLibrary& library, GitLibrary& t) {
    // Each line pairs a field with the name of the symbol it points to. The field's type comes
    // from git2.h, but the name is plain text, so the two have to be kept in step by hand. A
    // function added to GitLibrary needs a line here too, or its pointer stays null and the first
    // call through it crashes.
    return std::vector<std::expected<void, std::string>>{
        library.bind(t.libgit2_init, "git_libgit2_init"),
        library.bind(t.error_last, "git_error_last"),
        library.bind(t.repository_open, "git_repository_open"),
        library.bind(t.repository_open_ext, "git_repository_open_ext"),
        library.bind(t.repository_init, "git_repository_init"),
        library.bind(t.repository_free, "git_repository_free"),
        library.bind(t.repository_set_workdir, "git_repository_set_workdir"),
        library.bind(t.repository_workdir, "git_repository_workdir"),
        library.bind(t.repository_config, "git_repository_config"),
        library.bind(t.repository_index, "git_repository_index"),
        library.bind(t.repository_head, "git_repository_head"),
        library.bind(t.repository_odb, "git_repository_odb"),
        library.bind(t.repository_path, "git_repository_path"),
        library.bind(t.repository_commondir, "git_repository_commondir"),
        library.bind(t.config_set_string, "git_config_set_string"),
        library.bind(t.config_free, "git_config_free"),
        library.bind(t.index_add_all, "git_index_add_all"),
        library.bind(t.index_add, "git_index_add"),
        library.bind(t.index_get_bypath, "git_index_get_bypath"),
        library.bind(t.index_caps, "git_index_caps"),
        library.bind(t.index_conflict_remove, "git_index_conflict_remove"),
        library.bind(t.index_has_conflicts, "git_index_has_conflicts"),
        library.bind(t.index_remove_bypath, "git_index_remove_bypath"),
        library.bind(t.index_write, "git_index_write"),
        library.bind(t.index_write_tree, "git_index_write_tree"),
        library.bind(t.index_free, "git_index_free"),
        library.bind(t.tree_lookup, "git_tree_lookup"),
        library.bind(t.tree_free, "git_tree_free"),
        library.bind(t.tree_entry_bypath, "git_tree_entry_bypath"),
        library.bind(t.tree_entry_id, "git_tree_entry_id"),
        library.bind(t.tree_entry_filemode, "git_tree_entry_filemode"),
        library.bind(t.tree_entry_free, "git_tree_entry_free"),
        library.bind(t.signature_now, "git_signature_now"),
        library.bind(t.signature_free, "git_signature_free"),
        library.bind(t.commit_create, "git_commit_create"),
        library.bind(t.commit_tree, "git_commit_tree"),
        library.bind(t.object_free, "git_object_free"),
        library.bind(t.reference_shorthand, "git_reference_shorthand"),
        library.bind(t.reference_peel, "git_reference_peel"),
        library.bind(t.reference_free, "git_reference_free"),
        library.bind(t.reference_name_to_id, "git_reference_name_to_id"),
        library.bind(t.odb_read_header, "git_odb_read_header"),
        library.bind(t.odb_open_wstream, "git_odb_open_wstream"),
        library.bind(t.odb_stream_write, "git_odb_stream_write"),
        library.bind(t.odb_stream_finalize_write, "git_odb_stream_finalize_write"),
        library.bind(t.odb_stream_free, "git_odb_stream_free"),
        library.bind(t.odb_free, "git_odb_free"),
        library.bind(t.odb_num_backends, "git_odb_num_backends"),
        library.bind(t.blob_lookup, "git_blob_lookup"),
        library.bind(t.blob_rawcontent, "git_blob_rawcontent"),
        library.bind(t.blob_rawsize, "git_blob_rawsize"),
        library.bind(t.blob_free, "git_blob_free"),
        library.bind(t.blob_create_from_buffer, "git_blob_create_from_buffer"),
        library.bind(t.blob_create_from_stream, "git_blob_create_from_stream"),
        library.bind(t.blob_create_from_stream_commit, "git_blob_create_from_stream_commit"),
        library.bind(t.filter_list_load, "git_filter_list_load"),
        library.bind(t.filter_list_free, "git_filter_list_free"),
        library.bind(t.status_options_init, "git_status_options_init"),
        library.bind(t.status_list_new, "git_status_list_new"),
        library.bind(t.status_list_entrycount, "git_status_list_entrycount"),
        library.bind(t.status_byindex, "git_status_byindex"),
        library.bind(t.status_list_free, "git_status_list_free"),
        library.bind(t.reset, "git_reset"),
        library.bind(t.reset_default, "git_reset_default"),
        library.bind(t.checkout_options_init, "git_checkout_options_init"),
        library.bind(t.checkout_head, "git_checkout_head"),
        library.bind(t.branch_iterator_new, "git_branch_iterator_new"),
        library.bind(t.branch_next, "git_branch_next"),
        library.bind(t.branch_name, "git_branch_name"),
        library.bind(t.branch_iterator_free, "git_branch_iterator_free"),
    };
  };
  // The version in the name has to agree with the git2.h the program is built with: option structs
  // such as those of status and checkout are laid out by the header and read by the library, and
  // libgit2 may change them between minor versions.
  auto loaded = common::SharedLibrary::load<GitLibrary>("libgit2.so.1.5", bind_all);
  // Returned before the initialiser below, which needs the table: a failed load holds no pointers
  // to call.
  if (!loaded) return loaded;
  // Global state (thread-local error slots, the object caches): set up once
  // and kept for the life of the process, as the library is never closed.
  if (const int rc = loaded->libgit2_init(); rc < 0)
    return std::unexpected("libgit2.so.1.5: initialisation failed (" + std::to_string(rc) + ")");
  // A successful git_libgit2_init returns the count of initialisations so far, so a positive
  // number above is no error.
  return loaded;
}

}  // namespace

// The reference stays valid until the process ends, as it names a static object.
const std::expected<GitLibrary, std::string>& load_git() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for the first. A failure is kept just like a success, so a library installed later
  // is found only after a restart.
  static const std::expected<GitLibrary, std::string> loaded = open_git();
  return loaded;
}

// Call it right after the failing call and on the same thread, as a later libgit2 call there may
// replace the error. The text is copied into the returned string, because the message itself
// belongs to the library.
std::string git_error_text() {
  const git_error* error = libgit2().error_last();
  if (error == nullptr || error->message == nullptr) return "unknown error";
  return error->message;
}

// Reads the same per-thread error as git_error_text(), so the two describe one failure as long as
// no other libgit2 call comes between them.
int git_error_class() {
  const git_error* error = libgit2().error_last();
  return error == nullptr ? GIT_ERROR_NONE : error->klass;
}

}  // namespace mirbex::file::detail
