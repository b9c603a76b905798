// Ends a helper server together with the process that started it. A test program
// killed while it hung never stops its servers itself; the server then finds
// itself handed to another parent (its parent process id changes) and ends.
'use strict';

function endWithParent(end, everyMs = 250) {
  const parent = process.ppid;
  const timer = setInterval(() => {
    if (process.ppid !== parent) end();
  }, everyMs);
  timer.unref(); // the watch alone keeps nothing running
}

module.exports = { endWithParent };
