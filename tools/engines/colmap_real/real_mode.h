#pragma once
// The real mode of the stand-in COLMAP ("real" among its modes): the checks and help texts stay
// those of the locked 4.2.1 build, but feature extraction, matching, mapping, registration,
// bundle adjustment, alignment and undistortion run Debian's COLMAP 3.8 (CPU only, Qt offscreen)
// on the same images. The run's options are translated (options.h), the database is handed over in
// 3.8's schema and taken back in 4.x's (legacy_database.h), and every model folder the run writes
// gets rigs.bin and frames.bin so that it reads as a 4.x model. The run's output is passed on line
// by line, with the one message the pipeline judges that 3.8 words differently (no sparse model)
// in 4.x's words.
//
// Mode values: "real=PATH" names the COLMAP 3.8 program (default /usr/bin/colmap);
// "real-vocab-tree=PATH" a vocabulary tree in 3.8's format (without one, vocabulary-tree matching
// runs as exhaustive matching and sequential loop detection is switched off). When
// TZ_STANDIN_COLMAP_REAL_TIMES names a file, each delegated run appends one line:
// "<subcommand> <seconds inside COLMAP 3.8> <seconds of the whole stand-in run>".
#include <string>
#include <vector>

#include "standin.h"

namespace standin_colmap::real {

// Whether the real mode runs `subcommand` with these options in COLMAP 3.8 (the Caspar probe of
// bundle_adjuster stays a check that the stand-in answers).
bool delegates(const std::string& subcommand, const std::vector<std::string>& args);

// The whole delegated run; writes the argv log line (with the translation) itself.
int run(const std::string& subcommand, const std::vector<std::string>& args,
        const standin::Modes& modes, int argc, char** argv);

}  // namespace standin_colmap::real
