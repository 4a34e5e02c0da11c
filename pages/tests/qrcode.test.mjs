import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe, test } from "node:test";
import { loadClassic } from "./support/page.mjs";

const { qrcode } = loadClassic("qrcode-lib.js");
const { internals } = qrcode;

function matrixOf(qr) {
  const n = qr.getModuleCount();
  return Array.from({ length: n }, (_, r) => Array.from({ length: n }, (_, c) => qr.isDark(r, c)));
}

function make(text, level = "M", type = 0) {
  const qr = qrcode(type, level);
  qr.addData(text);
  qr.make();
  return qr;
}

// zbarimg reads a PGM picture of the symbol; absent, the decoding checks are skipped.
function zbarAvailable() {
  try {
    execFileSync("zbarimg", ["--version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

function decode(matrix) {
  const n = matrix.length;
  const scale = 4;
  const border = 4;
  const size = (n + border * 2) * scale;
  const pixels = Buffer.alloc(size * size, 255);
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) {
      if (!matrix[r][c]) continue;
      for (let y = 0; y < scale; y++) {
        const row = ((r + border) * scale + y) * size;
        pixels.fill(0, row + (c + border) * scale, row + (c + border + 1) * scale);
      }
    }
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "ormel-qr-"));
  const file = path.join(dir, "symbol.pgm");
  try {
    fs.writeFileSync(file, Buffer.concat([Buffer.from(`P5 ${size} ${size} 255\n`), pixels]));
    return execFileSync("zbarimg", ["--raw", "-q", file], { stdio: ["ignore", "pipe", "ignore"] })
      .toString("utf8")
      .replace(/\n$/, "");
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

describe("QR code generator", () => {
  test("Reed-Solomon error correction matches the published 1-M example", () => {
    const data = [32, 91, 11, 120, 209, 114, 220, 77, 67, 64, 236, 17, 236, 17, 236, 17];
    assert.deepEqual(Array.from(internals.errorCorrection(data, 10)), [196, 35, 39, 119, 235, 215, 231, 226, 93, 23]);
  });

  test("BCH-coded format and version information", () => {
    const format = (levelBits, mask) => (internals.bch((levelBits << 3) | mask, 0x537) ^ 0x5412).toString(2).padStart(15, "0");
    assert.equal(format(0, 0), "101010000010010"); // M, mask 0
    assert.equal(format(1, 0), "111011111000100"); // L, mask 0
    assert.equal(format(3, 7), "010101111101101"); // Q, mask 7 (one of the table's rows)
    assert.equal(format(2, 7), "000100000111011"); // H, mask 7
    assert.equal(internals.bch(7, 0x1f25).toString(2).padStart(18, "0"), "000111110010010100");
    assert.equal(internals.bch(10, 0x1f25).toString(2).padStart(18, "0"), "001010010011010011");
  });

  test("block table adds up to each version's codeword count", () => {
    // Codewords a version holds: every module that is not a function pattern, in whole bytes.
    const total = (v) => {
      const size = v * 4 + 17;
      let modules = size * size - 3 * 64 - 2 * (size - 16) - 31;
      if (v >= 2) {
        const count = Math.floor(v / 7) + 2;
        modules -= (count * count - 3) * 25 - (count - 2) * 10;
      }
      if (v >= 7) modules -= 36;
      return Math.floor(modules / 8);
    };
    for (const level of ["L", "M", "Q", "H"]) {
      internals.blocks[level].forEach((row, i) => {
        const [ec, blocks1, data1, blocks2 = 0, data2 = 0] = row;
        assert.equal((blocks1 + blocks2) * ec + blocks1 * data1 + blocks2 * data2, total(i + 1), `${level} v${i + 1}`);
        if (blocks2) assert.equal(data2, data1 + 1);
      });
    }
  });

  test("finder, timing and dark modules sit where a reader looks for them", () => {
    for (const [text, version] of [["ORMEL-MZUH-VLPY", 2], ["x".repeat(120), 7]]) {
      const m = matrixOf(make(text, "M"));
      const n = m.length;
      assert.equal(n, version * 4 + 17);
      for (const [top, left] of [[0, 0], [0, n - 7], [n - 7, 0]]) {
        for (let r = 0; r < 7; r++) {
          for (let c = 0; c < 7; c++) {
            const ring = Math.max(Math.abs(r - 3), Math.abs(c - 3));
            assert.equal(m[top + r][left + c], ring !== 2, `finder ${top},${left} at ${r},${c}`);
          }
        }
      }
      for (let i = 8; i < n - 8; i++) {
        assert.equal(m[6][i], i % 2 === 0);
        assert.equal(m[i][6], i % 2 === 0);
      }
      assert.equal(m[n - 8][8], true);
    }
  });

  test("version choice, explicit versions and limits", () => {
    const cases = [
      ["", "M", 1],
      ["ORMEL-MZUH-VLPY", "M", 2],
      ["a".repeat(14), "M", 1],
      ["a".repeat(15), "M", 2],
      ["a".repeat(17), "L", 1],
      ["a".repeat(213), "M", 10],
      ["é".repeat(7), "M", 1],
    ];
    for (const [text, level, version] of cases) {
      const qr = make(text, level);
      assert.equal(qr.getTypeNumber(), version, `${text.length} chars at ${level}`);
      assert.equal(qr.getModuleCount(), version * 4 + 17);
    }
    assert.equal(make("hi", "m", 5).getModuleCount(), 37);
    assert.throws(() => make("a".repeat(214), "M"), /too long/);
    assert.throws(() => make("a".repeat(15), "M", 1), /too long/);
    assert.throws(() => qrcode(0, "X"), /level/);
    assert.throws(() => qrcode(11, "M"), /type number/);
    assert.throws(() => qrcode(0, "M").getModuleCount(), /make/);
    assert.throws(() => make("a").isDark(21, 0), /range/);
    assert.throws(() => internals.build("ORMEL-MZUH-VLPY", 2, "H", 0), /too long/);
  });

  test("decodes back to the text for every level, mask and a spread of versions", { skip: !zbarAvailable() && "zbarimg is not installed" }, () => {
    // Every mask at each level on a small symbol; larger versions (two block groups, version information) at
    // one level each.
    const cases = [
      ...["L", "M", "Q"].map((level) => ["ORMEL-MZUH-VLPY", level, 2]),
      ["ORMEL-MZUH-VLPY", "H", 3],
      ["Ünïcödé ✓ pairing", "M", 4],
      ["https://gateway.ormel.example/pair?code=" + "k".repeat(60), "L", 7],
      ["https://gateway.ormel.example/pair?code=" + "k".repeat(60), "Q", 8],
      ["https://gateway.ormel.example/pair?code=" + "k".repeat(60), "H", 10],
    ];
    for (const [text, level, version] of cases) {
      for (let mask = 0; mask < 8; mask++) {
        assert.equal(decode(internals.build(text, version, level, mask)), text, `${level} v${version} mask ${mask}`);
      }
    }
    for (const length of [1, 40, 100, 180, 213]) {
      const text = "Z".repeat(length);
      assert.equal(decode(matrixOf(make(text, "M"))), text, `auto version for ${length} bytes`);
    }
  });
});
