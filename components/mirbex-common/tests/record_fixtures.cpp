/*
 * Gives the records declared in the header their reading and writing rules, one macro call for
 * each type. The order of the fields is part of the rules: the array form is read by position, so
 * ["a",3] is an Item with name `a` and count 3. The tests expect exact messages, so a changed
 * name, default, limit or order here can change what they must compare with.
 */
#include "record_fixtures.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::common::record_test {

MIRBEX_RECORD(Port, MIRBEX_FIELD(port));

MIRBEX_RECORD(Item, MIRBEX_FIELD(name), MIRBEX_FIELD(count));

MIRBEX_RECORD(Bounded, MIRBEX_FIELD(name), MIRBEX_FIELD(content).default_none().max_bytes(100000).allow_nul(),
              MIRBEX_FIELD(tags).default_value().max_items(2), MIRBEX_FIELD(env).default_value(),
              MIRBEX_FIELD(extra).default_value(), MIRBEX_FIELD(items).default_value());

// The defaults for `color` and `ratio` differ from the struct's own initial values (Red and 0), so
// a test can tell which of the two a read used.
MIRBEX_RECORD(Sample, MIRBEX_FIELD(name), MIRBEX_FIELD(note), MIRBEX_FIELD(size),
              MIRBEX_FIELD(tags).default_value().omit_when_empty(),
              MIRBEX_FIELD(color).default_value(Color::Green),
              MIRBEX_FIELD(flag).default_value().only_when_true(), MIRBEX_FIELD(description),
              MIRBEX_FIELD(hidden).omit_when_none(), MIRBEX_FIELD(ratio).default_value(1.5),
              MIRBEX_FIELD(items).default_value(), MIRBEX_FIELD(env).default_value(),
              MIRBEX_FIELD(offset).default_value());

MIRBEX_RECORD(AllDefaults, MIRBEX_FIELD(a).default_value(std::string("x")),
              MIRBEX_FIELD(b).default_value(7u));

MIRBEX_RECORD(Stdio, MIRBEX_FIELD(command), MIRBEX_FIELD(args).default_value(),
              MIRBEX_FIELD(env).default_value());

MIRBEX_RECORD(Http, MIRBEX_FIELD(url), MIRBEX_FIELD(headers).default_value());

MIRBEX_TAGGED_UNION(Transport, "type", {"stdio", "Stdio"}, {"http", "Http"});

MIRBEX_RECORD(Server, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(transport));

MIRBEX_RECORD(Skills, MIRBEX_FIELD(name),
              MIRBEX_FIELD(skills).alias("enabled_skills").spelling(&Self::skills_key).default_value());

// {} reads, as the optionals may be missing, but [] is refused: in the array form an optional
// field without a default_value still has to be given.
MIRBEX_RECORD(ListQuery, MIRBEX_FIELD(cursor), MIRBEX_FIELD(limit), MIRBEX_FIELD(archived).default_value(),
              MIRBEX_FIELD(color), MIRBEX_FIELD(delta));

MIRBEX_RECORD(Holder, MIRBEX_FIELD(name), MIRBEX_FIELD(data));

MIRBEX_RECORD(Progress, MIRBEX_FIELD(resource), MIRBEX_FIELD(phase), MIRBEX_FIELD(message));

MIRBEX_RECORD(Nothing);

MIRBEX_TAGGED_UNION(Outcome, "kind", {"none", "Nothing"}, {"item", "Item"});

MIRBEX_RECORD(WithItem, MIRBEX_FIELD(id), MIRBEX_FIELD(item).flatten(), MIRBEX_FIELD(note).omit_when_none());

}  // namespace mirbex::common::record_test
