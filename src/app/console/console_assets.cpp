/*
 * Holds the console's stylesheet and its live-update script as raw string literals, so the agent
 * serves both from memory and a page needs no file on disk. The script replaces only the contents
 * of the element with id "live", which the page builder wraps around each page's changing part.
 * Everything outside that element, such as forms placed before it, stays as the browser first
 * loaded it.
 */
#include "app/console/console_assets.h"

namespace mk {

// The accent custom property colours the header and fills a disabled button, so the button for the
// mode in use reads as selected. Rows of class good or bad colour only their third cell, which is
// the Working column of the proxies table. Below 40rem wide, log lines wrap instead of scrolling
// sideways.
const char* const kConsoleStylesheet = R"css(:root { color-scheme: light dark; --accent: #2a6f97; --muted: #777; }
* { box-sizing: border-box; }
body { margin: 0; font: 16px/1.45 system-ui, sans-serif; }
header { display: flex; flex-wrap: wrap; align-items: center; gap: .5rem 1rem; padding: .6rem 1rem;
         background: var(--accent); color: #fff; }
header .brand { font-weight: bold; }
nav { display: flex; flex-wrap: wrap; gap: .25rem .9rem; }
nav a { color: #fff; text-decoration: none; }
nav a[aria-current=page] { text-decoration: underline; font-weight: bold; }
main { max-width: 70rem; margin: 0 auto; padding: .5rem 1rem 2rem; }
h1 { font-size: 1.5rem; } h2 { font-size: 1.15rem; margin-top: 1.5rem; }
section { border-bottom: 1px solid #8884; padding-bottom: .5rem; }
.mode { font-size: 1.3rem; font-weight: bold; }
.mark { display: inline-block; width: 1.2em; text-align: center; }
.modes, .question { display: flex; flex-wrap: wrap; gap: .5rem; align-items: center; }
.question p { flex-basis: 100%; margin: .3rem 0; }
button { font: inherit; padding: .45rem .9rem; border-radius: .4rem; border: 1px solid var(--accent);
         background: transparent; color: inherit; cursor: pointer; }
button:disabled { background: var(--accent); color: #fff; cursor: default; }
.note, .none { color: var(--muted); }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; font-size: .92rem; }
th, td { text-align: left; padding: .25rem .5rem; border-bottom: 1px solid #8883; vertical-align: top; }
td:not(:last-child) { white-space: nowrap; }
li, p { overflow-wrap: anywhere; }
tr.good td:nth-child(3) { color: #2b8a3e; } tr.bad td:nth-child(3) { color: #c92a2a; }
tr.penalised td { font-style: italic; }
pre.log { overflow-x: auto; font-size: .85rem; white-space: pre; }
.add { display: flex; flex-wrap: wrap; gap: .5rem; margin-top: .5rem; }
.add textarea { flex: 1 1 20rem; font: inherit; padding: .4rem; min-width: 0; }
.filter { display: flex; gap: .5rem; } .filter input { flex: 1; font: inherit; padding: .4rem; min-width: 0; }
@media (max-width: 40rem) { body { font-size: 15px; } main { padding: .5rem .6rem 2rem; } th, td { padding: .2rem .3rem; }
  pre.log { white-space: pre-wrap; overflow-wrap: anywhere; } }
)css";

// The script fetches the page's own address again, parses the answer and copies in only its live
// element. It skips a round while a fetch is still in flight (busy), while the tab is hidden, or
// while focus is inside the live part, so a field being typed into is not replaced. A failed or
// non-OK fetch leaves the page as it was, and the last then always clears busy.
const char* const kConsoleScript =
    R"js(// Live updates: the part of the page marked live is fetched again every two seconds
// while the page is seen, unless the user is busy inside it.
(function () {
  var live = document.getElementById('live');
  if (!live || !window.fetch || !window.DOMParser) return;
  var busy = false;
  function refresh() {
    if (busy || document.hidden) return;
    var active = document.activeElement;
    if (active && active !== document.body && live.contains(active)) return;
    busy = true;
    fetch(location.href, { cache: 'no-store', credentials: 'omit' })
      .then(function (r) { return r.ok ? r.text() : null; })
      .then(function (text) {
        if (!text) return;
        var fresh = new DOMParser().parseFromString(text, 'text/html').getElementById('live');
        if (fresh) live.innerHTML = fresh.innerHTML;
      })
      .catch(function () {})
      .then(function () { busy = false; });
  }
  setInterval(refresh, 2000);
})();
)js";

}  // namespace mk
