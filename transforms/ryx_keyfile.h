// The key schedule file: one entry per line, "valid_from valid_until transform data", each single
// delimiter (blank, tab, CR, LF) ending one piece. The reader keeps entries not yet expired.
#pragma once

#include "transforms/transop.h"

[[nodiscard]] int ryx_read_keyfile(cipher_spec_t* specs, uint32_t numspecs, const char* ctrlfile_path);
// The same, and line_numbers[i] (capacity numspecs) says which line of the file entry i came from,
// so a refusal further on can name it. Entries past the capacity are not kept: each is warned
// about with its line number, and *dropped (when not null) tells how many there were.
[[nodiscard]] int ryx_read_keyfile_lines(cipher_spec_t* specs, unsigned* line_numbers, uint32_t numspecs,
                                         const char* ctrlfile_path, unsigned* dropped = nullptr);
