// Checks every answer the gateway's tests received (tests/gateway/answer_log.h)
// against the OpenAPI document the gateway served: the status is declared
// for the route, the required headers are there and as declared, the
// Content-Type is one the answer declares, and a JSON body fits its schema.
//   node check_answers.mjs ANSWERS_FOLDER
import fs from "node:fs";
import path from "node:path";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

const dir = process.argv[2];
const doc = JSON.parse(fs.readFileSync(path.join(dir, "openapi.json"), "utf8"));
const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addSchema(doc, "doc");

const pointerPart = (s) => s.replaceAll("~", "~0").replaceAll("/", "~1");
// An object of the document and its JSON pointer, $refs followed.
function resolve(node, pointer) {
  while (node && node.$ref) {
    pointer = node.$ref.slice(1);
    node = pointer.split("/").slice(1).reduce((o, p) => o[p.replaceAll("~1", "/").replaceAll("~0", "~")], doc);
  }
  return [node, pointer];
}
const validators = new Map();
function fits(pointer, value) {
  if (!validators.has(pointer)) validators.set(pointer, ajv.compile({ $ref: "doc#" + pointer }));
  const validate = validators.get(pointer);
  return validate(value) ? "" : ajv.errorsText(validate.errors);
}
const routes = Object.keys(doc.paths).map((t) => [t, new RegExp("^" + t.replace(/\{[^}]+\}/g, "[^/]+") + "$")]);
const errorSchema = "/components/schemas/Error";

function check(a) {
  const method = a.method === "HEAD" ? "get" : a.method.toLowerCase();
  const route = routes.find(([, re]) => re.test(a.path.split("?")[0]));
  const body = a.bodyNotJson ? undefined : a.body;
  if (a.bodyNotJson) return "the body is not JSON though its Content-Type says so";
  // What the HTTP layer answers for a path or a method it does not serve.
  if (!route || !doc.paths[route[0]][method]) {
    const want = route ? 405 : 404;
    if (a.status !== want) return `no route declares ${method.toUpperCase()} here, yet it answered ${a.status}`;
    return body === undefined ? "no JSON error body" : fits(errorSchema, body);
  }
  const opPointer = "/paths/" + pointerPart(route[0]) + "/" + method;
  const op = doc.paths[route[0]][method];
  const declared = op.responses[String(a.status)] ? String(a.status) : op.responses.default ? "default" : null;
  if (!declared) return `status ${a.status} is not declared for ${method.toUpperCase()} ${route[0]}`;
  const [resp, respPointer] = resolve(op.responses[declared], opPointer + "/responses/" + declared);
  for (const [name, h] of Object.entries(resp.headers ?? {})) {
    const [header, headerPointer] = resolve(h, respPointer + "/headers/" + pointerPart(name));
    const value = a.headers[name.toLowerCase()];
    if (value === undefined) {
      if (header.required) return `the header ${name} is missing`;
      continue;
    }
    const wrong = header.schema ? fits(headerPointer + "/schema", value) : "";
    if (wrong) return `the header ${name}: ${wrong}`;
  }
  const types = Object.keys(resp.content ?? {});
  const type = a.headers["content-type"];
  if (types.length === 0) return a.bodyBytes > 0 ? `a body of ${a.bodyBytes} bytes where none is declared` : "";
  if (!types.includes(type)) return `Content-Type ${type} is not one of ${types.join(", ")}`;
  if (body === undefined) return "";
  const media = resp.content[type];
  return media.schema ? fits(respPointer + "/content/" + pointerPart(type) + "/schema", body) : "";
}

const answers = fs
  .readdirSync(dir)
  .filter((f) => f.startsWith("answers-") && f.endsWith(".jsonl"))
  .flatMap((f) => fs.readFileSync(path.join(dir, f), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)));
let failed = 0;
const seen = new Set();
for (const a of answers) {
  const wrong = check(a);
  seen.add(`${a.method} ${a.path.split("?")[0].replace(/\/[0-9]+$/, "/{id}").replace(/files\/.*/, "files/{token}")} ${a.status}`);
  if (wrong) {
    ++failed;
    console.log(`FAIL ${a.method} ${a.path} ${a.status}: ${wrong}`);
    if (a.body !== undefined) console.log("     " + JSON.stringify(a.body).slice(0, 400));
  }
}
console.log("answers seen: " + [...seen].sort().join("; "));
if (answers.length === 0) {
  console.log("no answers were recorded");
  process.exit(1);
}
console.log(`${answers.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
