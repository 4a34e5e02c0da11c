/*
 * A small QR Code generator for the pairing screen: byte mode, versions 1 to 10, the four error-correction
 * levels, automatic version and mask choice. Classic script: defines the global factory `qrcode`.
 *
 *   var qr = qrcode(0, "M");   // type number 0 picks the smallest version that fits
 *   qr.addData("ORMEL-ABCD-EFGH");
 *   qr.make();
 *   qr.getModuleCount();       // modules per side
 *   qr.isDark(row, col);
 */
(function (root) {
  "use strict";

  var MAX_VERSION = 10;

  // Error-correction blocks per version and level: [ec codewords per block, blocks, data codewords per
  // block] followed by a second group's [blocks, data codewords per block] where the version has one.
  var BLOCKS = {
    L: [
      [7, 1, 19], [10, 1, 34], [15, 1, 55], [20, 1, 80], [26, 1, 108],
      [18, 2, 68], [20, 2, 78], [24, 2, 97], [30, 2, 116], [18, 2, 68, 2, 69]
    ],
    M: [
      [10, 1, 16], [16, 1, 28], [26, 1, 44], [18, 2, 32], [24, 2, 43],
      [16, 4, 27], [18, 4, 31], [22, 2, 38, 2, 39], [22, 3, 36, 2, 37], [26, 4, 43, 1, 44]
    ],
    Q: [
      [13, 1, 13], [22, 1, 22], [18, 2, 17], [26, 2, 24], [18, 2, 15, 2, 16],
      [24, 4, 19], [18, 2, 14, 4, 15], [22, 4, 18, 2, 19], [20, 4, 16, 4, 17], [24, 6, 19, 2, 20]
    ],
    H: [
      [17, 1, 9], [28, 1, 16], [22, 2, 13], [16, 4, 9], [22, 2, 11, 2, 12],
      [28, 4, 15], [26, 4, 13, 1, 14], [26, 4, 14, 2, 15], [24, 4, 12, 4, 13], [28, 6, 15, 2, 16]
    ]
  };

  // Format bits of each level (the mask number follows them).
  var LEVEL_BITS = { L: 1, M: 0, Q: 3, H: 2 };

  var ALIGNMENT = [[], [6, 18], [6, 22], [6, 26], [6, 30], [6, 34], [6, 22, 38], [6, 24, 42], [6, 26, 46], [6, 28, 50]];

  // GF(256) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1.
  var EXP = new Array(512);
  var LOG = new Array(256);
  (function () {
    var x = 1;
    for (var i = 0; i < 255; i++) {
      EXP[i] = x;
      LOG[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    for (var j = 255; j < 512; j++) EXP[j] = EXP[j - 255];
  })();

  function gfMul(a, b) {
    return a === 0 || b === 0 ? 0 : EXP[LOG[a] + LOG[b]];
  }

  // Coefficients of (x - a^0)(x - a^1)...(x - a^(degree-1)), highest power first, leading 1 left out.
  function generatorPolynomial(degree) {
    var poly = [1];
    for (var i = 0; i < degree; i++) {
      var next = new Array(poly.length + 1).fill(0);
      for (var j = 0; j < poly.length; j++) {
        next[j] ^= poly[j];
        next[j + 1] ^= gfMul(poly[j], EXP[i]);
      }
      poly = next;
    }
    return poly.slice(1);
  }

  function errorCorrection(data, degree) {
    var generator = generatorPolynomial(degree);
    var remainder = new Array(degree).fill(0);
    for (var i = 0; i < data.length; i++) {
      var factor = data[i] ^ remainder.shift();
      remainder.push(0);
      for (var j = 0; j < degree; j++) remainder[j] ^= gfMul(generator[j], factor);
    }
    return remainder;
  }

  function blockLayout(version, level) {
    var row = BLOCKS[level][version - 1];
    var blocks = [];
    for (var i = 0; i < row[1]; i++) blocks.push(row[2]);
    for (var k = 0; row.length > 3 && k < row[3]; k++) blocks.push(row[4]);
    return { ecPerBlock: row[0], dataPerBlock: blocks };
  }

  function dataCapacity(version, level) {
    return blockLayout(version, level).dataPerBlock.reduce(function (sum, n) { return sum + n; }, 0);
  }

  function utf8Bytes(text) {
    return Array.from(new TextEncoder().encode(String(text)));
  }

  function countBits(version) {
    return version < 10 ? 8 : 16;
  }

  // Mode indicator, count, payload, terminator, byte alignment and pad codewords.
  function dataCodewords(bytes, version, level) {
    var capacity = dataCapacity(version, level);
    var bits = [];
    function put(value, length) {
      for (var i = length - 1; i >= 0; i--) bits.push((value >>> i) & 1);
    }
    put(4, 4);
    put(bytes.length, countBits(version));
    bytes.forEach(function (b) { put(b, 8); });
    put(0, Math.min(4, capacity * 8 - bits.length));
    while (bits.length % 8) bits.push(0);
    var out = [];
    for (var i = 0; i < bits.length; i += 8) {
      var value = 0;
      for (var j = 0; j < 8; j++) value = (value << 1) | bits[i + j];
      out.push(value);
    }
    for (var pad = 0xec; out.length < capacity; pad ^= 0xec ^ 0x11) out.push(pad);
    return out;
  }

  function interleave(data, version, level) {
    var layout = blockLayout(version, level);
    var blocks = [];
    var offset = 0;
    layout.dataPerBlock.forEach(function (length) {
      var block = data.slice(offset, offset + length);
      offset += length;
      blocks.push({ data: block, ec: errorCorrection(block, layout.ecPerBlock) });
    });
    var out = [];
    var longest = Math.max.apply(null, layout.dataPerBlock);
    for (var i = 0; i < longest; i++) {
      blocks.forEach(function (b) { if (i < b.data.length) out.push(b.data[i]); });
    }
    for (var k = 0; k < layout.ecPerBlock; k++) {
      blocks.forEach(function (b) { out.push(b.ec[k]); });
    }
    return out;
  }

  // Remainder of value * 2^(degree of generator) divided by generator, for the BCH-coded format and version.
  function bch(value, generator) {
    var degree = Math.floor(Math.log2(generator));
    var rem = value << degree;
    for (var bit = 31 - Math.clz32(rem); bit >= degree; bit = 31 - Math.clz32(rem)) {
      rem ^= generator << (bit - degree);
    }
    return (value << degree) | rem;
  }

  function maskApplies(mask, row, col) {
    switch (mask) {
      case 0: return (row + col) % 2 === 0;
      case 1: return row % 2 === 0;
      case 2: return col % 3 === 0;
      case 3: return (row + col) % 3 === 0;
      case 4: return (Math.floor(row / 2) + Math.floor(col / 3)) % 2 === 0;
      case 5: return ((row * col) % 2) + ((row * col) % 3) === 0;
      case 6: return (((row * col) % 2) + ((row * col) % 3)) % 2 === 0;
      default: return (((row + col) % 2) + ((row * col) % 3)) % 2 === 0;
    }
  }

  function Matrix(version) {
    this.size = version * 4 + 17;
    this.dark = [];
    this.reserved = [];
    for (var r = 0; r < this.size; r++) {
      this.dark.push(new Array(this.size).fill(false));
      this.reserved.push(new Array(this.size).fill(false));
    }
  }

  Matrix.prototype.setFunction = function (row, col, dark) {
    this.dark[row][col] = dark;
    this.reserved[row][col] = true;
  };

  function drawFinder(m, top, left) {
    for (var dr = -1; dr <= 7; dr++) {
      for (var dc = -1; dc <= 7; dc++) {
        var r = top + dr;
        var c = left + dc;
        if (r < 0 || c < 0 || r >= m.size || c >= m.size) continue;
        var ring = Math.max(Math.abs(dr - 3), Math.abs(dc - 3));
        m.setFunction(r, c, ring !== 2 && ring !== 4);
      }
    }
  }

  function drawFunctionPatterns(m, version) {
    drawFinder(m, 0, 0);
    drawFinder(m, 0, m.size - 7);
    drawFinder(m, m.size - 7, 0);
    for (var i = 8; i < m.size - 8; i++) {
      m.setFunction(6, i, i % 2 === 0);
      m.setFunction(i, 6, i % 2 === 0);
    }
    var centres = ALIGNMENT[version - 1];
    var last = centres.length - 1;
    centres.forEach(function (row, i) {
      centres.forEach(function (col, j) {
        // The three corners where a finder already sits get no alignment pattern.
        if ((i === 0 && j === 0) || (i === 0 && j === last) || (i === last && j === 0)) return;
        for (var dr = -2; dr <= 2; dr++) {
          for (var dc = -2; dc <= 2; dc++) {
            m.setFunction(row + dr, col + dc, Math.max(Math.abs(dr), Math.abs(dc)) !== 1);
          }
        }
      });
    });
    // Reserve the format areas now; their bits are written once the mask is known.
    drawFormat(m, 0);
    if (version >= 7) {
      var bits = bch(version, 0x1f25);
      for (var k = 0; k < 18; k++) {
        var dark = ((bits >>> k) & 1) === 1;
        var a = m.size - 11 + (k % 3);
        var b = Math.floor(k / 3);
        m.setFunction(b, a, dark);
        m.setFunction(a, b, dark);
      }
    }
  }

  // Format bits: bit 14 is the most significant; both copies, plus the module that is always dark.
  function drawFormat(m, formatBits) {
    var bit = function (i) { return ((formatBits >>> i) & 1) === 1; };
    var s = m.size;
    for (var i = 0; i <= 5; i++) m.setFunction(i, 8, bit(i));
    m.setFunction(7, 8, bit(6));
    m.setFunction(8, 8, bit(7));
    m.setFunction(8, 7, bit(8));
    for (var j = 9; j < 15; j++) m.setFunction(8, 14 - j, bit(j));
    for (var k = 0; k < 8; k++) m.setFunction(8, s - 1 - k, bit(k));
    for (var n = 8; n < 15; n++) m.setFunction(s - 15 + n, 8, bit(n));
    m.setFunction(s - 8, 8, true);
  }

  function placeData(m, codewords) {
    var bitIndex = 0;
    var total = codewords.length * 8;
    var upward = true;
    for (var right = m.size - 1; right >= 1; right -= 2) {
      if (right === 6) right = 5; // the vertical timing column is skipped
      for (var step = 0; step < m.size; step++) {
        var row = upward ? m.size - 1 - step : step;
        for (var d = 0; d < 2; d++) {
          var col = right - d;
          if (m.reserved[row][col]) continue;
          if (bitIndex < total) {
            m.dark[row][col] = ((codewords[bitIndex >>> 3] >>> (7 - (bitIndex & 7))) & 1) === 1;
            bitIndex++;
          }
        }
      }
      upward = !upward;
    }
  }

  function applyMask(m, mask) {
    for (var r = 0; r < m.size; r++) {
      for (var c = 0; c < m.size; c++) {
        if (!m.reserved[r][c] && maskApplies(mask, r, c)) m.dark[r][c] = !m.dark[r][c];
      }
    }
  }

  // The four penalty rules of the standard; the mask with the lowest score wins.
  function penalty(m) {
    var s = m.size;
    var score = 0;
    var get = function (r, c, vertical) { return vertical ? m.dark[c][r] : m.dark[r][c]; };
    for (var vertical = 0; vertical < 2; vertical++) {
      for (var line = 0; line < s; line++) {
        var run = 1;
        for (var i = 1; i <= s; i++) {
          if (i < s && get(line, i, vertical) === get(line, i - 1, vertical)) {
            run++;
          } else {
            if (run >= 5) score += 3 + (run - 5);
            run = 1;
          }
        }
        for (var p = 0; p + 11 <= s; p++) {
          var pattern = "";
          for (var q = 0; q < 11; q++) pattern += get(line, p + q, vertical) ? "1" : "0";
          if (pattern === "10111010000" || pattern === "00001011101") score += 40;
        }
      }
    }
    for (var r = 0; r < s - 1; r++) {
      for (var c = 0; c < s - 1; c++) {
        var v = m.dark[r][c];
        if (v === m.dark[r][c + 1] && v === m.dark[r + 1][c] && v === m.dark[r + 1][c + 1]) score += 3;
      }
    }
    var darkCount = 0;
    for (var rr = 0; rr < s; rr++) for (var cc = 0; cc < s; cc++) if (m.dark[rr][cc]) darkCount++;
    var percent = (darkCount * 100) / (s * s);
    score += Math.floor(Math.abs(percent - 50) / 5) * 10;
    return score;
  }

  function build(bytes, version, level, mask) {
    var needed = Math.ceil((4 + countBits(version) + bytes.length * 8) / 8);
    if (needed > dataCapacity(version, level)) throw new Error("qrcode: data too long for version " + version);
    var codewords = interleave(dataCodewords(bytes, version, level), version, level);
    var m = new Matrix(version);
    drawFunctionPatterns(m, version);
    placeData(m, codewords);
    applyMask(m, mask);
    drawFormat(m, bch((LEVEL_BITS[level] << 3) | mask, 0x537) ^ 0x5412);
    return m;
  }

  function encode(bytes, typeNumber, level) {
    var version = typeNumber;
    if (!version) {
      for (version = 1; version <= MAX_VERSION; version++) {
        if (bytes.length + Math.ceil((4 + countBits(version)) / 8) <= dataCapacity(version, level)) break;
      }
    }
    if (version < 1 || version > MAX_VERSION) throw new Error("qrcode: data too long");
    var best = null;
    var bestScore = Infinity;
    for (var mask = 0; mask < 8; mask++) {
      var candidate = build(bytes, version, level, mask);
      var score = penalty(candidate);
      if (score < bestScore) {
        best = candidate;
        bestScore = score;
      }
    }
    return { version: version, matrix: best };
  }

  function qrcode(typeNumber, errorCorrectionLevel) {
    var level = String(errorCorrectionLevel || "M").toUpperCase();
    if (!Object.prototype.hasOwnProperty.call(BLOCKS, level)) throw new Error("qrcode: bad error correction level");
    var type = Number(typeNumber) || 0;
    if (type < 0 || type > MAX_VERSION || Math.floor(type) !== type) throw new Error("qrcode: bad type number");
    var chunks = [];
    var made = null;
    return {
      addData: function (text) {
        chunks.push(String(text));
        made = null;
      },
      make: function () {
        made = encode(utf8Bytes(chunks.join("")), type, level);
      },
      getModuleCount: function () {
        if (!made) throw new Error("qrcode: make() first");
        return made.matrix.size;
      },
      getTypeNumber: function () {
        if (!made) throw new Error("qrcode: make() first");
        return made.version;
      },
      isDark: function (row, col) {
        if (!made) throw new Error("qrcode: make() first");
        if (row < 0 || col < 0 || row >= made.matrix.size || col >= made.matrix.size) {
          throw new Error("qrcode: module out of range");
        }
        return made.matrix.dark[row][col];
      }
    };
  }

  // Exposed for checks of the encoder: `build` makes the matrix of one version, level and mask.
  qrcode.internals = {
    build: function (text, version, level, mask) {
      var m = build(utf8Bytes(text), version, level, mask);
      return m.dark.map(function (row) { return row.slice(); });
    },
    blocks: BLOCKS,
    errorCorrection: errorCorrection,
    bch: bch,
    dataCapacity: dataCapacity,
    maskApplies: maskApplies
  };

  root.qrcode = qrcode;
})(typeof window !== "undefined" ? window : globalThis);
