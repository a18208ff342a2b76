// Checks the protocol document (docs/asyncapi.yaml, or the file given) with
// AsyncAPI's own parser: the document must parse as AsyncAPI 3.0 with no
// error and no warning of the parser's rules; hints and notes are printed.
// Exit status 0 when it passes, 1 otherwise.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Parser, DiagnosticSeverity } from '@asyncapi/parser';

const here = path.dirname(fileURLToPath(import.meta.url));
const file = path.resolve(process.argv[2] ?? path.join(here, '../../docs/asyncapi.yaml'));
const source = await readFile(file, 'utf8');

const { document, diagnostics } = await new Parser().parse(source, { source: file });
const names = { [DiagnosticSeverity.Error]: 'error', [DiagnosticSeverity.Warning]: 'warning',
                [DiagnosticSeverity.Information]: 'note', [DiagnosticSeverity.Hint]: 'hint' };
let failed = document === undefined;
for (const d of diagnostics) {
  const where = d.path.length ? d.path.join('.') : '(document)';
  const line = d.range ? `${d.range.start.line + 1}` : '?';
  console.log(`${path.basename(file)}:${line}: ${names[d.severity]}: ${d.message} [${d.code}] at ${where}`);
  if (d.severity <= DiagnosticSeverity.Warning) failed = true;
}
if (document !== undefined && document.version() !== '3.0.0') {
  console.log(`${path.basename(file)}: AsyncAPI ${document.version()}, not 3.0.0`);
  failed = true;
}
console.log(failed ? 'FAILED' : `OK: ${path.basename(file)}, AsyncAPI ${document.version()}`);
process.exit(failed ? 1 : 0);
