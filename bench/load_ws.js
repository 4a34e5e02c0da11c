// The `ws` module for the bench's Node.js programs, wherever it was installed.
'use strict';

function loadWs() {
  try {
    return require('ws');
  } catch (error) {
    // Debian's node-ws lives where a Node.js built elsewhere does not look.
    for (const dir of ['/usr/share/nodejs', '/usr/lib/nodejs']) {
      try {
        return require(`${dir}/ws`);
      } catch (ignored) {
        // try the next place
      }
    }
    throw error;
  }
}

module.exports = loadWs();
