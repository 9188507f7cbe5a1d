#include "server/request.h"

namespace vantrel {

void Request::reset() {
  method.clear();
  target.clear();
  url.scheme.clear();
  url.authority.clear();
  url.path.clear();
  url.rawPath.clear();
  url.rawQuery.clear();
  url.hasQuery = false;
  major = 1;
  minor = 1;
  versionText.clear();
  header.clear();
  host.clear();
  contentLength = 0;
  chunked = false;
  trailerNames.clear();
  closeWanted = false;
  continuePending = false;
  barePreface = false;
  ambiguousFraming = false;
}

}  // namespace vantrel
