// Guest access: the parser of shared subscription links and the QR reader for image files.
// A plain script of the page (after jsQR.min.js, before app.js) that defines the global
// GuestAccess; loaded as a module (node), the same object is its export.

var GuestAccess = (function () {
  "use strict";

  const MAX_FILE_BYTES = 12 * 1024 * 1024;
  const MAX_IMAGE_PIXELS = 40 * 1000 * 1000;
  const MAX_DECODE_SIDE = 2200;
  const MAX_ENLARGEMENT = 2;
  // A second pass only pays when it enlarges the code noticeably.
  const SECOND_PASS_GAIN = 1.2;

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

  const HTTPS = /^https:\/\//i;
  const LINK_SCHEME = /^velmoravpn:\/\//i;
  const PATH_FORM = /^velmoravpn:\/\/sub\//i;
  // No address holds a blank or a line break, and the subscription load would refuse one
  // before sending anything. A link wrapped over two lines comes out of the clipboard with a
  // blank at the wrap (a text field turns the line break into one); its pieces are not joined
  // into a guess at what the owner sent. In the query form a "+" is read as a blank.
  const BLANK = /\s/;

  function asText(raw) {
    if (raw === undefined || raw === null || raw === false || raw === 0 || raw === "") return "";
    return String(raw);
  }

  function fromQuery(text) {
    try {
      const value = new URL(text).searchParams.get("url");
      return value !== null && HTTPS.test(value) ? value : null;
    } catch (_) {
      return null;
    }
  }

  function fromPath(text) {
    const rest = text.replace(PATH_FORM, "");
    if (HTTPS.test(rest)) return rest;
    try {
      const decoded = decodeURIComponent(rest);
      return HTTPS.test(decoded) ? decoded : null;
    } catch (_) {
      return null;
    }
  }

  // Only https gets through, in every form: the link is access to the whole VPN. Beyond the
  // blanks, the host and path are deliberately not judged; the subscription load does that.
  function parseSharedSubscription(raw) {
    let text;
    try {
      text = asText(raw).trim();
    } catch (_) {
      return null; // a value without a text form
    }
    if (text === "" || BLANK.test(text)) return null;
    if (HTTPS.test(text)) return text;
    if (!LINK_SCHEME.test(text)) return null;
    const link = fromQuery(text) || fromPath(text);
    return link !== null && !BLANK.test(link) ? link : null;
  }

  function failure(text) {
    return new Error(text);
  }

  function readAsDataUrl(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result);
      reader.onerror = () => reject(failure(TEXT.unreadable));
      reader.onabort = () => reject(failure(TEXT.unreadable));
      reader.readAsDataURL(file);
    });
  }

  function loadImage(url) {
    return new Promise((resolve, reject) => {
      const image = new Image();
      image.onload = () => resolve(image);
      image.onerror = () => reject(failure(TEXT.notImage));
      image.src = url;
    });
  }

  function scanScales(width, height) {
    const room = MAX_DECODE_SIDE / Math.max(width, height);
    const fit = Math.min(1, room);
    const enlarged = Math.min(MAX_ENLARGEMENT, room);
    return enlarged > fit * SECOND_PASS_GAIN ? [fit, enlarged] : [fit];
  }

  function scanAtScale(image, width, height, scale, decoder) {
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(width * scale));
    canvas.height = Math.max(1, Math.round(height * scale));
    const context = canvas.getContext("2d", { willReadFrequently: true });
    if (!context) throw failure(TEXT.noContext);
    context.imageSmoothingEnabled = false;
    context.drawImage(image, 0, 0, canvas.width, canvas.height);
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height);
    const found = decoder(pixels.data, canvas.width, canvas.height, { inversionAttempts: "attemptBoth" });
    // Let the web view drop the pixel store now rather than when the canvas is collected.
    canvas.width = 0;
    canvas.height = 0;
    return found && found.data ? String(found.data) : null;
  }

  function globalDecoder() {
    return typeof jsQR === "undefined" ? undefined : jsQR;
  }

  // Everything happens here, in the page: the image is never sent anywhere.
  async function decodeQrFile(file, decoder = globalDecoder()) {
    if (!file) throw failure(TEXT.noFile);
    if (file.size > MAX_FILE_BYTES) throw failure(TEXT.fileTooBig);
    if (typeof decoder !== "function") throw failure(TEXT.noDecoder);
    const image = await loadImage(await readAsDataUrl(file));
    const width = image.naturalWidth;
    const height = image.naturalHeight;
    // Checked before anything is drawn: a small file may declare an enormous picture.
    if (!(width > 0 && height > 0) || width * height > MAX_IMAGE_PIXELS) throw failure(TEXT.badSize);
    for (const scale of scanScales(width, height)) {
      const text = scanAtScale(image, width, height, scale, decoder);
      if (text) return text.trim();
    }
    throw failure(TEXT.notFound);
  }

  return Object.freeze({ parseSharedSubscription, decodeQrFile });
})();

if (typeof module === "object" && module !== null && module.exports) module.exports = GuestAccess;
