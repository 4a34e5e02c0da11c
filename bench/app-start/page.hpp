// The page both start-up programs show, so they differ only in what sits between GTK and the page.
#pragma once

namespace app_start {

inline constexpr const char* page_html =
    "<!doctype html><html><head><meta charset=utf-8><title>start</title>"
    "<style>body{font:16px sans-serif;margin:2em}</style></head>"
    "<body><h1>Ormel Desktop</h1><p>Start-up page.</p><button>Continue</button></body></html>";

}  // namespace app_start
