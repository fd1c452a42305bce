// Many pairs in one command: --batch runs each pair of a list as a run of this program of its
// own, as many at once as the cores allow, and writes the batch's summary, JUnit and index;
// --shard does a share of the rows, --merge writes the batch's files from what shards left.
#pragma once

// --batch LIST --out-dir DIR as CliOptions describe. Returns the batch's exit status (a shard's:
// that of its own rows): 2 if any pair had trouble, else 1 if any differs, else 0.
int RunBatch();

// --merge DIR: summary.json, junit.xml and index.html from the shards' results, with the
// batch's exit status. A pair without a result is an error, never a pass.
int RunMerge();
