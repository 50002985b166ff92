#include "src/search/handle_search.h"

#include "src/search/multi_namespace.h"

namespace zv {
namespace search {

SearchContext context_of(const EmbeddedDb& db) {
  return SearchContext{[&db]() { return db.engine(); }, db.config().confidence_threshold};
}

}  // namespace search

ZolvaResult<std::vector<SearchHit>> EmbeddedDb::search(SearchRequest req, uint8_t method) const {
  // The handle's search returns the page alone: its cursor is not written.
  return search::search_hits(search::context_of(*this), req, method);
}

ZolvaResult<std::vector<SearchHit>> EmbeddedDb::search_multi(
    const std::vector<std::string>& namespaces, SearchRequest req) const {
  return search::search_multi(search::context_of(*this), namespaces, std::move(req));
}

}  // namespace zv
