#pragma once
// The key a record's field was read under, for a field read under more than
// one key (an alias), so that a check of the value names the field as its
// sender spelled it:
//
//   struct Launch {
//     std::vector<std::string> args;
//     Spelling args_key{"args"};
//   };
//   MIRBEX_RECORD(Launch, MIRBEX_FIELD(args).alias("acp_args").spelling(&Self::args_key));
//   // read from {"acp_args":[...]}: args_key.key == "acp_args"
//
// A read sets it whether or not the key was given (the field's own key when
// it was not); it is never written, and it is no part of the record's value:
// two records that differ only in their spellings are equal. `key` views the
// record table's own text, which lives as long as the program.

#include <string_view>

namespace mirbex::common::record {

struct Spelling {
  std::string_view key;

  bool operator==(const Spelling&) const { return true; }
};

}  // namespace mirbex::common::record
