// Draws the two PNG pictures of the web interface into public/:
// the application icon (owl head, 512 x 512) and the tree silhouette
// (1699 x 4426) of the frame's background. Run with `node tools/draw-pictures.mjs`.
import { deflateSync } from 'node:zlib';
import { writeFileSync } from 'node:fs';

const CRC_TABLE = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function png(width, height, rgba) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0;
    rgba.copy(raw, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function canvas(w, h) {
  const data = Buffer.alloc(w * h * 4);
  const put = (x, y, [r, g, b, a = 255]) => {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    const i = (y * w + x) * 4;
    data[i] = r;
    data[i + 1] = g;
    data[i + 2] = b;
    data[i + 3] = a;
  };
  const fill = (inside, color) => {
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) if (inside(x + 0.5, y + 0.5)) put(x, y, color);
  };
  return { data, put, fill };
}

const ellipse = (cx, cy, rx, ry) => (x, y) => ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1;
const triangle = (ax, ay, bx, by, qx, qy) => (x, y) => {
  const s = (p1x, p1y, p2x, p2y) => (x - p2x) * (p1y - p2y) - (p1x - p2x) * (y - p2y);
  const d1 = s(ax, ay, bx, by);
  const d2 = s(bx, by, qx, qy);
  const d3 = s(qx, qy, ax, ay);
  return !((d1 < 0 || d2 < 0 || d3 < 0) && (d1 > 0 || d2 > 0 || d3 > 0));
};
const roundedSquare = (x0, y0, x1, y1, r) => (x, y) => {
  if (x < x0 || y < y0 || x > x1 || y > y1) return false;
  const cx = Math.min(Math.max(x, x0 + r), x1 - r);
  const cy = Math.min(Math.max(y, y0 + r), y1 - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
};

function drawIcon() {
  const S = 512;
  const c = canvas(S, S);
  c.fill(roundedSquare(24, 24, 488, 488, 96), [58, 36, 24]);
  c.fill(triangle(130, 200, 170, 90, 215, 170), [122, 80, 48]);
  c.fill(triangle(382, 200, 342, 90, 297, 170), [122, 80, 48]);
  c.fill(ellipse(256, 280, 170, 160), [122, 80, 48]);
  c.fill(ellipse(256, 330, 110, 100), [168, 120, 80]);
  for (const cx of [190, 322]) {
    c.fill(ellipse(cx, 250, 62, 62), [245, 245, 245]);
    c.fill(ellipse(cx, 250, 50, 50), [200, 180, 230]);
    c.fill(ellipse(cx, 250, 34, 34), [250, 200, 40]);
    c.fill(ellipse(cx, 250, 15, 15), [20, 14, 10]);
  }
  c.fill(triangle(236, 300, 276, 300, 256, 350), [245, 190, 30]);
  return png(S, S, c.data);
}

function drawTree() {
  const W = 1699;
  const H = 4426;
  const c = canvas(W, H);
  const black = [0, 0, 0];
  // Trunk along the left edge, narrowing upwards.
  c.fill((x, y) => x < 260 - (y < 900 ? 0 : (y - 900) * -0.02) && y > 700, black);
  // A few bare branches.
  const branch = (x0, y0, x1, y1, t) => (x, y) => {
    const dx = x1 - x0;
    const dy = y1 - y0;
    const u = Math.max(0, Math.min(1, ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy)));
    const px = x0 + u * dx;
    const py = y0 + u * dy;
    return (x - px) ** 2 + (y - py) ** 2 <= (t * (1 - 0.7 * u)) ** 2;
  };
  c.fill(branch(200, 1800, 900, 1400, 60), black);
  c.fill(branch(200, 2600, 1100, 2300, 50), black);
  c.fill(branch(200, 3300, 700, 3150, 40), black);
  // Leafy crown at the top.
  const crown = [
    [300, 450, 420, 380],
    [750, 350, 450, 320],
    [1200, 420, 420, 300],
    [600, 750, 500, 280],
    [1050, 800, 380, 240],
  ];
  for (const [cx, cy, rx, ry] of crown) c.fill(ellipse(cx, cy, rx, ry), black);
  return png(W, H, c.data);
}

writeFileSync(new URL('../public/tessra-icon.png', import.meta.url), drawIcon());
writeFileSync(new URL('../public/tree.png', import.meta.url), drawTree());
