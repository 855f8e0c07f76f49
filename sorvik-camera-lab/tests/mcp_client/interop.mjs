// One session of the official TypeScript MCP SDK client against
// `sorvik-camera-lab --mcp` over stdio. Usage: node interop.mjs <engine binary>
// Exits 77 (skipped) when the SDK has not been installed with `npm ci`.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

let sdk;
try {
  sdk = {
    ...(await import('@modelcontextprotocol/sdk/client/index.js')),
    ...(await import('@modelcontextprotocol/sdk/client/stdio.js')),
    ...(await import('@modelcontextprotocol/sdk/types.js')),
  };
} catch (e) {
  console.error(`MCP SDK not installed (run npm ci in ${import.meta.dirname ?? '.'}): ${e.message}`);
  process.exit(77);
}
const { Client, StdioClientTransport, getDefaultEnvironment, McpError } = sdk;

const engine = process.argv[2];
assert.ok(engine, 'usage: node interop.mjs <engine binary>');

const root = mkdtempSync(join(tmpdir(), 'sorvik-mcp-sdk-'));
// The transport passes on only a few variables of ours; the data folder goes
// through its own environment.
const transport = new StdioClientTransport({
  command: engine,
  args: ['--mcp'],
  cwd: root,
  env: { ...getDefaultEnvironment(), HOME: root, SORVIK_APP_DATA_DIR: join(root, 'data') },
  stderr: 'inherit',
});
const client = new Client({ name: 'sorvik-interop-check', version: '1.0.0' });
const payload = (result) => JSON.parse(result.content[0].text);

try {
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, 'kavrano-sorvik-intelligence-mcp');
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    [
      'sorvik_lesson_start',
      'sorvik_analyze_presence_frame',
      'sorvik_viseme_align',
      'sorvik_activity_summary',
      'sorvik_lesson_report',
      'sorvik_lesson_purge',
      'sorvik_manager_overview',
      'sorvik_post_class_analyze',
    ],
  );
  assert.deepEqual(tools[0].inputSchema.required, ['lessonId']);

  let result = await client.callTool({
    name: 'sorvik_lesson_start',
    arguments: { lessonId: 'sdk-lesson', ephemeralConsent: true },
  });
  assert.equal(result.isError, false, result.content[0].text);
  assert.equal(payload(result).lessonId, 'sdk-lesson');

  const face = { bbox: { x: 0.3, y: 0.2, w: 0.4, h: 0.5 }, confidence: 0.9 };
  result = await client.callTool({
    name: 'sorvik_analyze_presence_frame',
    arguments: { lessonId: 'sdk-lesson', faces: [face, face], dtMs: 500 },
  });
  assert.equal(result.isError, false, result.content[0].text);
  assert.equal(payload(result).visionSource, 'client_landmarks');
  assert.equal(payload(result).latestSnapshot.lessonId, 'sdk-lesson');

  result = await client.callTool({ name: 'sorvik_lesson_report', arguments: { lessonId: 'sdk-lesson' } });
  assert.equal(result.isError, false, result.content[0].text);
  assert.equal(payload(result).ok, true);
  assert.equal(payload(result).hasActiveSession, true);

  result = await client.callTool({ name: 'sorvik_lesson_purge', arguments: { lessonId: 'sdk-lesson' } });
  assert.equal(result.isError, false, result.content[0].text);
  assert.equal(payload(result).removedActiveSession, true);

  await assert.rejects(
    client.callTool({ name: 'sorvik_no_such_tool', arguments: {} }),
    (e) => e instanceof McpError && e.code === -32602 && e.message.includes('Unknown tool: sorvik_no_such_tool'),
  );

  result = await client.callTool({ name: 'sorvik_viseme_align', arguments: { targetPhrase: 42 } });
  assert.equal(result.isError, true);
  assert.equal(payload(result).code, 'INVALID_ARGUMENTS');

  // Still serving after the failures.
  await client.ping();
  assert.equal((await client.listTools()).tools.length, 8);
  result = await client.callTool({ name: 'sorvik_activity_summary', arguments: {} });
  assert.equal(payload(result).kidsSafeMode, true);
  console.log('MCP SDK client session: ok');
} finally {
  await client.close();
  rmSync(root, { recursive: true, force: true });
}
