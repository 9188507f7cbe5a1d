// vantrel: answers HTTP health probes on TCP port 8080.
#include "logging/logger.h"
#include "router/mux.h"
#include "server/reply_writer.h"
#include "server/request.h"
#include "server/server.h"

namespace {

// Every request for "/health" gets the empty 200 reply: returning without a
// word is the whole answer.
void healthHandler(vantrel::ReplyWriter&, const vantrel::Request&) {}

void routes(vantrel::Mux& internalMux) { internalMux.handle("/health", &healthHandler); }

}  // namespace

int main() {
  vantrel::installSignalDispositions();
  vantrel::Mux vantrelMux;
  routes(vantrelMux);
  vantrel::ServerSettings settings;
  settings.address = ":8080";
  settings.handler = &vantrelMux;
  vantrel::NetError error = vantrel::serve(settings);
  vantrel::fatal(error.text());
}
