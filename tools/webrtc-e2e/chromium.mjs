// Debian's Chromium as every test and benchmark here drives it (headless, through
// playwright-core, a persistent profile), and screenshots read back in a page.
// A persistent context on profile. args come after the common switches; the rest
// of options goes to playwright (a viewport, ignoreHTTPSErrors, ...).
export async function launchChromium(profile, { args = [], executablePath, ...options } = {}) {
  // Loaded here: the shaped link's own check runs without the node packages.
  const { chromium } = await import('playwright-core');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: executablePath || process.env.FL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    timeout: 60000,  // a bound against a hang; a loaded machine takes seconds to start it
    ...options,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...args],
  });
  await context.grantPermissions(['camera', 'microphone']);
  return context;
}

// A PNG read back through a canvas in page: the colours at image points and the
// count of dark pixels inside the rectangle r ({left, top, right, bottom}), when
// one is given.
export async function readPNG(page, png, points, r = null) {
  return page.evaluate(async ([b64, points, r]) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const c = new OffscreenCanvas(img.width, img.height);
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const colours = points.map((p) => Array.from(g.getImageData(Math.floor(p.x), Math.floor(p.y), 1, 1).data
      .slice(0, 3)));
    let dark = 0;
    if (r) {
      const d = g.getImageData(r.left, r.top, r.right - r.left, r.bottom - r.top).data;
      for (let i = 0; i < d.length; i += 4) if (d[i] < 90 && d[i + 1] < 90 && d[i + 2] < 90) dark++;
    }
    return { colours, dark };
  }, [png.toString('base64'), points, r]);
}
