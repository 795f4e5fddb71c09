/*
 * Opens the URL through xdg-open when that file exists, else rundll32's URL handler.
 */
#include "app/browser.hpp"

namespace brastow::app {

void openBrowser(const std::string& url) {
  if (pathExists("/usr/bin/xdg-open")) {
    execOpen("xdg-open", {url});
  } else {
    execOpen("rundll32", {"url.dll,FileProtocolHandler", url});
  }
}

}  // namespace brastow::app
