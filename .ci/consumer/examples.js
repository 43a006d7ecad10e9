'use strict';
// Run by .ci/run in a project that installed the packed tarball: every runnable
// example of the package's own README.md and docs/*.md, by the rules of
// test/docs.test.js, against the installed package and under the Node.js that runs
// this file (the arm64 one under emulation, for instance).
//   node examples.js RULES_MODULE [TIMEOUT_MS]
const fs = require('node:fs');
const path = require('node:path');

const [rulesModule, timeoutArg] = process.argv.slice(2);
const { markdownFiles, examples, sandbox, run } = require(path.resolve(rulesModule));
const timeout = Number(timeoutArg || 120000);
const root = path.dirname(require.resolve('tarnwick/package.json', { paths: [process.cwd()] }));
const CONCURRENCY = 4;

async function main() {
  const files = [path.join(root, 'README.md'), ...markdownFiles(path.join(root, 'docs'))];
  const jobs = files.flatMap((file) => examples(file).map((example) => ({ file, example })));
  const dir = sandbox(root);
  let passed = 0;
  let failed = 0;
  let next = 0;
  const worker = async () => {
    while (next < jobs.length) {
      const { file, example } = jobs[next++];
      const where = `${path.relative(root, file)}:${example.line}`;
      const { error, stdout, stderr } = await run(dir, `line-${path.basename(file, '.md')}-${example.line}`, example, timeout);
      let why = null;
      if (error !== null) why = error.killed ? `did not finish within ${timeout} ms` : `exited with ${error.code ?? error.signal}`;
      else if (example.output !== null && stdout.trimEnd() !== example.output.trimEnd()) why = 'printed other output';
      if (why === null) {
        passed++;
      } else {
        failed++;
        console.log(`FAIL ${where}: ${why}\n--- stdout:\n${stdout}\n--- stderr:\n${stderr}`);
      }
    }
  };
  await Promise.all(Array.from({ length: CONCURRENCY }, worker));
  fs.rmSync(dir, { recursive: true, force: true });
  console.log(`examples of ${files.map((f) => path.relative(root, f)).join(', ')} under Node.js ${process.version} on ${process.arch}`);
  console.log(`${passed} passed, ${failed} failed`);
  if (failed > 0 || passed === 0) process.exitCode = 1;
}

main();
