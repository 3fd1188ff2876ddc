// The store's catalog: the registry's status, the listing and search, categories,
// recommendations, one plugin's detail and versions, and refreshing the catalog.
#include <string>

#include "api/reply.h"
#include "api/server.h"
#include "api/store_internal.h"

namespace tarvel::api {

void storeStatus(Server& s, base::ResponseWriter& w, base::Request&) {
  answerNotYet(s, w, "the Store catalog");
}
void storeList(Server& s, base::ResponseWriter& w, base::Request&) {
  answerNotYet(s, w, "the Store catalog");
}
void storeCategories(Server& s, base::ResponseWriter& w, base::Request&) {
  answerNotYet(s, w, "the Store catalog");
}
void storeRecommendations(Server& s, base::ResponseWriter& w, base::Request&) {
  answerNotYet(s, w, "the Store catalog");
}
void storeDetail(Server& s, base::ResponseWriter& w, base::Request&) {
  answerNotYet(s, w, "the Store catalog");
}
void storeVersions(Server& s, base::ResponseWriter& w, base::Request&) {
  answerNotYet(s, w, "the Store catalog");
}
void storeRefresh(Server& s, base::ResponseWriter& w, base::Request&) {
  answerNotYet(s, w, "the Store catalog");
}

}  // namespace tarvel::api
