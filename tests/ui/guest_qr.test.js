// GuestAccess.decodeQrFile outside the web view: guest.js runs in a fresh context whose file
// reader, image element and canvas are fakes that record what the reader asked of them.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const GUEST_JS = path.join(__dirname, "..", "..", "ui", "guest.js");

const TEXT = {
  noFile: "Выберите изображение с QR-кодом.",
  fileTooBig: "Изображение слишком большое. Максимальный размер — 12 МБ.",
  noDecoder: "Модуль чтения QR-кода не загрузился. Перезапустите приложение.",
  unreadable: "Не удалось прочитать изображение.",
  notImage: "Файл не похож на поддерживаемое изображение.",
  badSize: "Изображение слишком большое или повреждено.",
  noContext: "Не удалось открыть изображение для чтения QR-кода.",
  notFound: "QR-код не распознан. Выберите более чёткое изображение.",
};

// A file whose data URL names the picture it decodes to: { width, height } or { broken }.
function imageFile(picture, size = 1000) {
  return { size, picture };
}

function loadGuest({ withContext = true, globalDecoder } = {}) {
  const seen = { reads: 0, canvases: [], contextOptions: [], draws: [] };
  const pictures = new Map();
  class FileReader {
    readAsDataURL(file) {
      seen.reads++;
      setImmediate(() => {
        if (file.unreadable) return this.onerror(new Error("read"));
        const url = "data:image/png;base64,#" + pictures.size;
        pictures.set(url, file.picture);
        this.result = url;
        this.onload();
      });
    }
  }
  class Image {
    set src(url) {
      setImmediate(() => {
        const picture = pictures.get(url);
        if (!picture || picture.broken) return this.onerror(new Error("decode"));
        this.naturalWidth = picture.width;
        this.naturalHeight = picture.height;
        this.onload();
      });
    }
  }
  function createCanvas() {
    const canvas = {
      width: 300,
      height: 150,
      getContext(kind, options) {
        assert.equal(kind, "2d");
        seen.canvases.push([canvas.width, canvas.height]);
        seen.contextOptions.push(options);
        if (!withContext) return null;
        const context = {
          imageSmoothingEnabled: true,
          drawImage(image, x, y, w, h) {
            seen.draws.push({ smoothing: context.imageSmoothingEnabled, image, at: [x, y, w, h] });
          },
          // A marker instead of real bytes: the fake decoder only checks it is passed on.
          getImageData: (x, y, w, h) => ({ data: { pixelsOf: [x, y, w, h] } }),
        };
        return context;
      },
    };
    return canvas;
  }
  const context = {
    FileReader,
    Image,
    document: { createElement: (tag) => (assert.equal(tag, "canvas"), createCanvas()) },
    URL,
    console,
  };
  if (globalDecoder) context.jsQR = globalDecoder;
  vm.createContext(context);
  vm.runInContext(fs.readFileSync(GUEST_JS, "utf8"), context, { filename: GUEST_JS });
  return { guest: context.GuestAccess, seen };
}

// A decoder that answers from a list, one answer per call, and records its calls.
function decoder(answers = []) {
  const calls = [];
  const fn = (data, width, height, options) => {
    calls.push({ data, width, height, options });
    return answers[calls.length - 1] ?? null;
  };
  fn.calls = calls;
  return fn;
}

async function failureOf(promise) {
  try {
    await promise;
  } catch (err) {
    return err.message;
  }
  return "(resolved)";
}

test("errors and their order", async (t) => {
  const square = { width: 100, height: 100 };
  const cases = [
    ["no file", undefined, decoder(), TEXT.noFile],
    ["null file", null, decoder(), TEXT.noFile],
    ["one byte above the limit", imageFile(square, 12582913), decoder(), TEXT.fileTooBig],
    ["too big wins over a missing decoder", imageFile(square, 12582913), 42, TEXT.fileTooBig],
    ["decoder is a number", imageFile(square), 42, TEXT.noDecoder],
    ["decoder is a text", imageFile(square), "jsQR", TEXT.noDecoder],
    ["decoder is an object", imageFile(square), {}, TEXT.noDecoder],
    ["no decoder and no global", imageFile(square), undefined, TEXT.noDecoder],
    ["unreadable file", { size: 10, unreadable: true }, decoder(), TEXT.unreadable],
    ["not an image", imageFile({ broken: true }), decoder(), TEXT.notImage],
    ["zero width", imageFile({ width: 0, height: 10 }), decoder(), TEXT.badSize],
    ["zero height", imageFile({ width: 10, height: 0 }), decoder(), TEXT.badSize],
    ["one pixel above the area limit", imageFile({ width: 40000001, height: 1 }), decoder(), TEXT.badSize],
    ["one row above the area limit", imageFile({ width: 8000, height: 5001 }), decoder(), TEXT.badSize],
    ["no code at any scale", imageFile(square), decoder([null, { data: "" }]), TEXT.notFound],
  ];
  for (const [name, file, dec, text] of cases) {
    await t.test(name, async () => {
      const { guest, seen } = loadGuest();
      assert.equal(await failureOf(guest.decodeQrFile(file, dec)), text);
      if (text === TEXT.fileTooBig || text === TEXT.noDecoder || text === TEXT.noFile) assert.equal(seen.reads, 0);
      if (text === TEXT.badSize) assert.deepEqual(seen.canvases, []);
    });
  }
});

test("limits at their exact boundaries are still read", async (t) => {
  const cases = [
    ["exactly 12,582,912 bytes", imageFile({ width: 10, height: 10 }, 12582912)],
    ["exactly 40,000,000 pixels in one row", imageFile({ width: 40000000, height: 1 })],
    ["exactly 40,000,000 pixels as 8000 x 5000", imageFile({ width: 8000, height: 5000 })],
  ];
  for (const [name, file] of cases) {
    await t.test(name, async () => {
      const { guest } = loadGuest();
      const dec = decoder([{ data: "https://example.com/s" }]);
      assert.equal(await guest.decodeQrFile(file, dec), "https://example.com/s");
      assert.equal(dec.calls.length, 1);
    });
  }
});

test("scan plan", async (t) => {
  const cases = [
    [4000, 3000, [[2200, 1650]]],
    [1000, 800, [[1000, 800], [2000, 1600]]],
    [1833, 1833, [[1833, 1833], [2200, 2200]]],
    [1834, 1000, [[1834, 1000]]],
    [1, 1, [[1, 1], [2, 2]]],
    [2200, 10, [[2200, 10]]],
    [40000000, 1, [[2200, 1]]], // the short side never drops below one pixel
  ];
  for (const [width, height, sizes] of cases) {
    await t.test(width + " x " + height, async () => {
      const { guest, seen } = loadGuest();
      const dec = decoder();
      assert.equal(await failureOf(guest.decodeQrFile(imageFile({ width, height }), dec)), TEXT.notFound);
      assert.deepEqual(seen.canvases, sizes);
      assert.deepEqual(dec.calls.map((c) => [c.width, c.height]), sizes);
      for (const [i, [w, h]] of sizes.entries()) {
        assert.deepEqual({ ...seen.contextOptions[i] }, { willReadFrequently: true });
        assert.equal(seen.draws[i].smoothing, false);
        assert.deepEqual(seen.draws[i].at, [0, 0, w, h]);
        assert.deepEqual(dec.calls[i].data, { pixelsOf: [0, 0, w, h] });
        assert.deepEqual({ ...dec.calls[i].options }, { inversionAttempts: "attemptBoth" });
      }
    });
  }
});

test("what a pass finds", async (t) => {
  const cases = [
    ["found in the first pass: no second", [{ data: " https://a.example/1\n" }], "https://a.example/1", 1],
    ["found only when enlarged", [null, { data: "\thttps://a.example/2 " }], "https://a.example/2", 2],
    ["an empty text counts as nothing found", [{ data: "" }, { data: "velmoravpn://sub/x" }], "velmoravpn://sub/x", 2],
    ["a code of white space reads as empty", [{ data: "  \n " }], "", 1],
  ];
  for (const [name, answers, text, passes] of cases) {
    await t.test(name, async () => {
      const { guest } = loadGuest();
      const dec = decoder(answers);
      assert.equal(await guest.decodeQrFile(imageFile({ width: 500, height: 400 }), dec), text);
      assert.equal(dec.calls.length, passes);
    });
  }
});

test("no 2-D context fails at once without a second pass", async () => {
  const { guest, seen } = loadGuest({ withContext: false });
  const dec = decoder();
  assert.equal(await failureOf(guest.decodeQrFile(imageFile({ width: 1000, height: 800 }), dec)), TEXT.noContext);
  assert.equal(seen.canvases.length, 1);
  assert.equal(dec.calls.length, 0);
});

test("the page's global jsQR is the default decoder", async () => {
  const global = decoder([{ data: "https://a.example/g" }]);
  const { guest } = loadGuest({ globalDecoder: global });
  assert.equal(await guest.decodeQrFile(imageFile({ width: 50, height: 50 })), "https://a.example/g");
  assert.equal(global.calls.length, 1);
});

test("loaded as a module, the same object is the export", () => {
  const exported = require(GUEST_JS);
  assert.deepEqual(Object.keys(exported).sort(), ["decodeQrFile", "parseSharedSubscription"]);
  assert.equal(exported.parseSharedSubscription(" https://a.example "), "https://a.example");
});
