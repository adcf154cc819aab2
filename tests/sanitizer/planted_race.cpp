// A data race planted in a handler of the HTTPS test server, on purpose. The ThreadSanitizer run
// must report it: if a suppression ever grows wide enough to hide our code whenever the server's
// library is on the stack, this program goes quiet and its check fails.

#include <chrono>
#include <thread>

#include "support/https_server.hpp"

namespace {

// Written by the handler on the server's thread and by the main thread, with nothing ordering the
// two: exactly the mistake a test handler can make.
int planted_counter = 0;

void plant_race_in_handler() {
  meridane::test::HttpsServer server;
  server.handle("/planted", [](const httplib::Request&, httplib::Response& res) {
    planted_counter = planted_counter + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.set_content("ok", "text/plain");
  });

  std::thread client([&server] {
    httplib::SSLClient cli("127.0.0.1", server.port());
    cli.set_ca_cert_path(meridane::test::HttpsServer::ca_file().string());
    (void)cli.Get("/planted");  // the answer is not the point; the handler's access is
  });
  // The thread's start orders nothing between this write and the handler's: whichever comes
  // first, the two accesses race.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  planted_counter = 42;
  client.join();
}

}  // namespace

int main() {
  plant_race_in_handler();
  return 0;
}
