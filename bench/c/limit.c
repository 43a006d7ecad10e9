/* The plain-C limit of the benchmark workloads: the same SQL against the very
 * SQLite build the add-on links (same amalgamation, same compile options, -O2),
 * with no JavaScript in the way. bench/lib/build.js compiles it; bench/run.js
 * passes the SQL, the pragmas and the sizes, so the workloads are defined once,
 * in bench/lib/workloads.js. Each command prints one JSON object on stdout.
 *
 *   limit info
 *   limit prepare  PRAGMAS DB ROWS
 *   limit insert   PRAGMAS DB ROWS                          (W1)
 *   limit scan     PRAGMAS DB SQL ITERATIONS                (W2)
 *   limit lookup   PRAGMAS DB SQL COUNT ROWS SEED           (W3)
 *   limit func     PRAGMAS DB SQL ITERATIONS                (W4, registers f)
 *   limit parallel PRAGMAS DB SQL THREADS PER_THREAD        (W5 heavy reads)
 *   limit plookup  PRAGMAS DB SQL THREADS COUNT ROWS SEED   (W5 lookups)
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "sqlite3.h"

/* Untimed lookups before the clock, as many as the JavaScript contenders make. */
#define WARMUP_LOOKUPS 2000

static double nowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void die(sqlite3 *db, const char *what) {
  fprintf(stderr, "limit: %s: %s\n", what, db ? sqlite3_errmsg(db) : "out of memory");
  exit(1);
}

static sqlite3 *openDb(const char *path, const char *pragmas) {
  sqlite3 *db = NULL;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL) != SQLITE_OK) die(db, "open");
  sqlite3_busy_timeout(db, 1000);
  if (sqlite3_exec(db, pragmas, NULL, NULL, NULL) != SQLITE_OK) die(db, "pragmas");
  return db;
}

static sqlite3_stmt *prepare(sqlite3 *db, const char *sql) {
  sqlite3_stmt *stmt = NULL;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) != SQLITE_OK) die(db, sql);
  return stmt;
}

static void exec(sqlite3 *db, const char *sql) {
  if (sqlite3_exec(db, sql, NULL, NULL, NULL) != SQLITE_OK) die(db, sql);
}

/* Row i of the generated tables; bench/lib/workloads.js (rowName and friends)
 * makes the same values on the JavaScript side. */
static void rowName(char out[32], long i) { snprintf(out, 32, "user_%015ld", i); }
static double rowScore(long i) { return i * 0.5 + 0.25; }
static long rowQty(long i) { return (i * 7919) % 100000; }

/* Reads every column the way a binding has to before converting it. The sum
 * keeps the compiler from dropping the reads. */
static uint64_t readRow(sqlite3_stmt *stmt) {
  uint64_t sum = 0;
  int n = sqlite3_column_count(stmt);
  for (int c = 0; c < n; c++) {
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_INTEGER: sum += (uint64_t)sqlite3_column_int64(stmt, c); break;
      case SQLITE_FLOAT: sum += (uint64_t)sqlite3_column_double(stmt, c); break;
      case SQLITE_TEXT: {
        const unsigned char *t = sqlite3_column_text(stmt, c);
        sum += (uint64_t)sqlite3_column_bytes(stmt, c) + (t ? t[0] : 0);
        break;
      }
      case SQLITE_BLOB: {
        const unsigned char *b = sqlite3_column_blob(stmt, c);
        sum += (uint64_t)sqlite3_column_bytes(stmt, c) + (b ? b[0] : 0);
        break;
      }
      default: sum += 1; break;
    }
  }
  return sum;
}

static void printTimes(const char *key, const double *ms, int n) {
  printf("\"%s\":[", key);
  for (int i = 0; i < n; i++) printf("%s%.4f", i ? "," : "", ms[i]);
  printf("]");
}

static int cmdInfo(void) {
  sqlite3 *db = openDb(":memory:", "");
  sqlite3_stmt *stmt = prepare(db, "PRAGMA compile_options");
  printf("{\"version\":\"%s\",\"compileOptions\":[", sqlite3_libversion());
  for (int first = 1; sqlite3_step(stmt) == SQLITE_ROW; first = 0)
    printf("%s\"%s\"", first ? "" : ",", (const char *)sqlite3_column_text(stmt, 0));
  printf("]}\n");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return 0;
}

/* The read table of W2 to W6: five mixed columns, every fourth blob NULL. */
static int cmdPrepare(const char *pragmas, const char *path, long rows) {
  sqlite3 *db = openDb(path, pragmas);
  exec(db, "DROP TABLE IF EXISTS t;"
           "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL NOT NULL, "
           "qty INTEGER NOT NULL, data BLOB)");
  exec(db, "BEGIN");
  sqlite3_stmt *stmt = prepare(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?)");
  for (long i = 1; i <= rows; i++) {
    char name[32];
    unsigned char data[16];
    rowName(name, i);
    for (int k = 0; k < 16; k++) data[k] = (unsigned char)((i * 31 + k) & 0xff);
    sqlite3_bind_int64(stmt, 1, i);
    sqlite3_bind_text(stmt, 2, name, -1, SQLITE_STATIC);
    sqlite3_bind_double(stmt, 3, rowScore(i));
    sqlite3_bind_int64(stmt, 4, rowQty(i));
    if (i % 4 == 0) sqlite3_bind_null(stmt, 5);
    else sqlite3_bind_blob(stmt, 5, data, sizeof data, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) die(db, "insert");
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  exec(db, "COMMIT");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  printf("{\"rows\":%ld}\n", rows);
  return 0;
}

/* W1: ROWS inserts in one transaction through one prepared statement. */
static int cmdInsert(const char *pragmas, const char *path, long rows) {
  sqlite3 *db = openDb(path, pragmas);
  exec(db, "CREATE TABLE w1 (id INTEGER PRIMARY KEY, name TEXT, score REAL, qty INTEGER)");
  sqlite3_stmt *stmt = prepare(db, "INSERT INTO w1 VALUES (?, ?, ?, ?)");
  /* The names are made before the clock, as the JavaScript contenders make theirs. */
  char (*names)[32] = malloc((size_t)(rows + 1) * sizeof *names);
  if (!names) die(NULL, "names");
  for (long i = 1; i <= rows; i++) rowName(names[i], i);
  double t0 = nowMs();
  exec(db, "BEGIN");
  for (long i = 1; i <= rows; i++) {
    sqlite3_bind_int64(stmt, 1, i);
    sqlite3_bind_text(stmt, 2, names[i], 20, SQLITE_TRANSIENT);
    sqlite3_bind_double(stmt, 3, rowScore(i));
    sqlite3_bind_int64(stmt, 4, rowQty(i));
    if (sqlite3_step(stmt) != SQLITE_DONE) die(db, "insert");
    sqlite3_reset(stmt);
  }
  exec(db, "COMMIT");
  double ms = nowMs() - t0;
  free(names);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  printf("{\"ms\":%.4f}\n", ms);
  return 0;
}

/* W2: every row of SQL, every column read, ITERATIONS times. */
static int cmdScan(const char *pragmas, const char *path, const char *sql, int iterations) {
  sqlite3 *db = openDb(path, pragmas);
  sqlite3_stmt *stmt = prepare(db, sql);
  double *ms = calloc(iterations, sizeof *ms);
  uint64_t sum = 0;
  long rows = 0;
  for (int it = 0; it < iterations; it++) {
    double t0 = nowMs();
    rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      sum += readRow(stmt);
      rows++;
    }
    sqlite3_reset(stmt);
    ms[it] = nowMs() - t0;
  }
  printf("{\"rows\":%ld,\"check\":%llu,", rows, (unsigned long long)sum);
  printTimes("ms", ms, iterations);
  printf("}\n");
  free(ms);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return 0;
}

/* W3: COUNT point lookups; ids from the same LCG as bench/lib/workloads.js. */
static int cmdLookup(const char *pragmas, const char *path, const char *sql, long count, long rows,
                     uint32_t seed) {
  sqlite3 *db = openDb(path, pragmas);
  sqlite3_stmt *stmt = prepare(db, sql);
  uint64_t sum = 0;
  /* Warm-up as in the JavaScript contenders: the first WARMUP_LOOKUPS ids, untimed. */
  uint32_t x = seed;
  for (long i = 0; i < WARMUP_LOOKUPS && i < count; i++) {
    x = x * 1664525u + 1013904223u;
    sqlite3_bind_int64(stmt, 1, 1 + (long)(x % (uint32_t)rows));
    if (sqlite3_step(stmt) == SQLITE_ROW) sum += readRow(stmt);
    sqlite3_reset(stmt);
  }
  x = seed;
  double t0 = nowMs();
  for (long i = 0; i < count; i++) {
    x = x * 1664525u + 1013904223u;
    sqlite3_bind_int64(stmt, 1, 1 + (long)(x % (uint32_t)rows));
    if (sqlite3_step(stmt) == SQLITE_ROW) sum += readRow(stmt);
    sqlite3_reset(stmt);
  }
  double ms = nowMs() - t0;
  printf("{\"check\":%llu,\"ms\":%.4f}\n", (unsigned long long)sum, ms);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return 0;
}

static void plusOne(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
  (void)argc;
  sqlite3_result_int64(ctx, sqlite3_value_int64(argv[0]) + 1);
}

/* W4: SQL calls the scalar f once per row. */
static int cmdFunc(const char *pragmas, const char *path, const char *sql, int iterations) {
  sqlite3 *db = openDb(path, pragmas);
  if (sqlite3_create_function_v2(db, "f", 1, SQLITE_UTF8, NULL, plusOne, NULL, NULL, NULL) != SQLITE_OK)
    die(db, "create_function");
  sqlite3_stmt *stmt = prepare(db, sql);
  double *ms = calloc(iterations, sizeof *ms);
  long long result = 0;
  for (int it = 0; it < iterations; it++) {
    double t0 = nowMs();
    if (sqlite3_step(stmt) != SQLITE_ROW) die(db, "step");
    result = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    ms[it] = nowMs() - t0;
  }
  printf("{\"result\":%lld,", result);
  printTimes("ms", ms, iterations);
  printf("}\n");
  free(ms);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return 0;
}

struct ParallelJob {
  const char *pragmas, *path, *sql;
  int queries;
  sqlite3 *db;
  sqlite3_stmt *stmt;
  uint64_t sum;
};

/* Sums stay in locals: the jobs sit side by side in one array, and writing
 * to them per row would make the threads fight over shared cache lines. */
static void *parallelThread(void *arg) {
  struct ParallelJob *job = arg;
  uint64_t sum = 0;
  for (int q = 0; q < job->queries; q++) {
    while (sqlite3_step(job->stmt) == SQLITE_ROW) sum += readRow(job->stmt);
    sqlite3_reset(job->stmt);
  }
  job->sum = sum;
  return NULL;
}

/* Point lookups on THREADS connections at once: thread t makes lookups
 * t, t + THREADS, ... of the same LCG sequence as cmdLookup. */
struct LookupJob {
  sqlite3 *db;
  sqlite3_stmt *stmt;
  const int32_t *ids;
  long first, count, stride;
  uint64_t sum;
};

static void lookupRange(struct LookupJob *job, long count) {
  uint64_t sum = 0;
  for (long i = job->first; i < count; i += job->stride) {
    sqlite3_bind_int64(job->stmt, 1, job->ids[i]);
    if (sqlite3_step(job->stmt) == SQLITE_ROW) sum += readRow(job->stmt);
    sqlite3_reset(job->stmt);
  }
  job->sum += sum;
}

static void *lookupThread(void *arg) {
  struct LookupJob *job = arg;
  lookupRange(job, job->count);
  return NULL;
}

/* W5: THREADS connections, each on its own thread, each running SQL
 * PER_THREAD times; connections are opened before the clock starts. */
static int cmdParallel(const char *pragmas, const char *path, const char *sql, int threads, int perThread) {
  struct ParallelJob *jobs = calloc(threads, sizeof *jobs);
  pthread_t *ids = calloc(threads, sizeof *ids);
  for (int t = 0; t < threads; t++) {
    jobs[t] = (struct ParallelJob){pragmas, path, sql, perThread, NULL, NULL, 0};
    jobs[t].db = openDb(path, pragmas);
    jobs[t].stmt = prepare(jobs[t].db, sql);
    /* One untimed run per connection, as the JavaScript contenders warm up. */
    while (sqlite3_step(jobs[t].stmt) == SQLITE_ROW) jobs[t].sum += readRow(jobs[t].stmt);
    sqlite3_reset(jobs[t].stmt);
  }
  double t0 = nowMs();
  for (int t = 0; t < threads; t++) pthread_create(&ids[t], NULL, parallelThread, &jobs[t]);
  uint64_t sum = 0;
  for (int t = 0; t < threads; t++) {
    pthread_join(ids[t], NULL);
    sum += jobs[t].sum;
  }
  double ms = nowMs() - t0;
  for (int t = 0; t < threads; t++) {
    sqlite3_finalize(jobs[t].stmt);
    sqlite3_close(jobs[t].db);
  }
  printf("{\"check\":%llu,\"ms\":%.4f}\n", (unsigned long long)sum, ms);
  free(jobs);
  free(ids);
  return 0;
}

static int cmdParallelLookup(const char *pragmas, const char *path, const char *sql, int threads, long count,
                             long rows, uint32_t seed) {
  int32_t *ids = calloc(count, sizeof *ids);
  uint32_t x = seed;
  for (long i = 0; i < count; i++) {
    x = x * 1664525u + 1013904223u;
    ids[i] = 1 + (int32_t)(x % (uint32_t)rows);
  }
  struct LookupJob *jobs = calloc(threads, sizeof *jobs);
  pthread_t *tids = calloc(threads, sizeof *tids);
  for (int t = 0; t < threads; t++) {
    jobs[t] = (struct LookupJob){openDb(path, pragmas), NULL, ids, t, count, threads, 0};
    jobs[t].stmt = prepare(jobs[t].db, sql);
    lookupRange(&jobs[t], count < WARMUP_LOOKUPS ? count : WARMUP_LOOKUPS);
  }
  double t0 = nowMs();
  for (int t = 0; t < threads; t++) pthread_create(&tids[t], NULL, lookupThread, &jobs[t]);
  uint64_t sum = 0;
  for (int t = 0; t < threads; t++) {
    pthread_join(tids[t], NULL);
    sum += jobs[t].sum;
  }
  double ms = nowMs() - t0;
  for (int t = 0; t < threads; t++) {
    sqlite3_finalize(jobs[t].stmt);
    sqlite3_close(jobs[t].db);
  }
  printf("{\"check\":%llu,\"ms\":%.4f}\n", (unsigned long long)sum, ms);
  free(ids);
  free(jobs);
  free(tids);
  return 0;
}

int main(int argc, char **argv) {
  const char *cmd = argc > 1 ? argv[1] : "";
  if (!strcmp(cmd, "info")) return cmdInfo();
  if (!strcmp(cmd, "prepare") && argc == 5) return cmdPrepare(argv[2], argv[3], atol(argv[4]));
  if (!strcmp(cmd, "insert") && argc == 5) return cmdInsert(argv[2], argv[3], atol(argv[4]));
  if (!strcmp(cmd, "scan") && argc == 6) return cmdScan(argv[2], argv[3], argv[4], atoi(argv[5]));
  if (!strcmp(cmd, "lookup") && argc == 8)
    return cmdLookup(argv[2], argv[3], argv[4], atol(argv[5]), atol(argv[6]), (uint32_t)strtoul(argv[7], NULL, 10));
  if (!strcmp(cmd, "func") && argc == 6) return cmdFunc(argv[2], argv[3], argv[4], atoi(argv[5]));
  if (!strcmp(cmd, "parallel") && argc == 7)
    return cmdParallel(argv[2], argv[3], argv[4], atoi(argv[5]), atoi(argv[6]));
  if (!strcmp(cmd, "plookup") && argc == 9)
    return cmdParallelLookup(argv[2], argv[3], argv[4], atoi(argv[5]), atol(argv[6]), atol(argv[7]),
                             (uint32_t)strtoul(argv[8], NULL, 10));
  fprintf(stderr, "usage: limit info | prepare|insert PRAGMAS DB ROWS | scan|func PRAGMAS DB SQL N |\n"
                  "       lookup PRAGMAS DB SQL COUNT ROWS SEED | parallel PRAGMAS DB SQL THREADS PER_THREAD |\n"
                  "       plookup PRAGMAS DB SQL THREADS COUNT ROWS SEED\n");
  return 2;
}
