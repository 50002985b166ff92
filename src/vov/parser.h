// The VOV grammar: one statement, parsed straight from the text by the
// lexical primitives into its syntax tree, with the unread rest of the text.
// Every clause after a statement's head is optional, and a clause that does
// not parse completely is absent with its text left unread. A pure function;
// any number of threads may parse at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/vov/lexer.h"
#include "src/vov/statement.h"

namespace zv::vov {

// Bounds that keep the later stages, which walk subqueries, joins and
// conditions by recursion, within a thread's stack: subqueries nest at most
// this deep, and a statement's WHERE conditions (at every level, subquery
// conditions included) and join clauses number at most kMaxClauseItems
// together. Past either bound the parse fails with a fatal "Verify" at the
// item that passes it.
inline constexpr uint32_t kMaxSubqueryDepth = 32;
inline constexpr uint32_t kMaxClauseItems = 1024;

// The statement at the start of `text` and the rest after it; or the error
// of the graph-query form when no form matches, or the first fatal failure.
// Errors view `text`.
ParseResult<Statement> parse_statement(std::string_view text);

}  // namespace zv::vov
