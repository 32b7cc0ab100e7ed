/*
 * Checks a Gaussian PLY and hashes it in one sequential read. The descriptor is opened, its length
 * compared with what the header implies, and then the rows are read one by one, each feeding both
 * the defect checks and the digest. A defect in the data is only remembered while reading goes on,
 * so a later read failure or cancellation is reported in its place. The plain entry point wraps
 * the classified one and folds both kinds of failure into an Error.
 */
#include "splat/ply/ply_validate.h"

#include <fcntl.h>

#include <cstring>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "splat/ply/ply_transform.h"

namespace tz::splat {

std::string_view invalid_output_text(InvalidGaussianOutput kind) {
  switch (kind) {
    case InvalidGaussianOutput::ZeroPoints:
      return "Gaussian output contains zero points";
    case InvalidGaussianOutput::NonFinite:
      return "Non-finite Gaussian attributes";
    case InvalidGaussianOutput::InvalidRotation:
      return "Invalid Gaussian rotation";
  }
  return "Invalid Gaussian rotation";
}

Error TrainingPlyValidationError::into_error() const {
  if (const auto* k = invalid_output()) return unsupported(invalid_output_text(*k));
  return *error();
}

namespace {

enum class State { Valid, ZeroPoints, NonFinite, InvalidRotation };

// Tests the exponent bits of each 32-bit word: all ones means infinity or NaN, whatever the sign
// and mantissa. The stride must be a multiple of 4, because each step reads four bytes.
bool has_non_finite(const char* row, size_t stride) {
  for (size_t i = 0; i < stride; i += 4) {
    uint32_t u;
    std::memcpy(&u, row + i, 4);
    if ((u & 0x7f800000u) == 0x7f800000u) return true;
  }
  return false;
}

}  // namespace

std::expected<TrainingPly, TrainingPlyValidationError> validate_training_ply_classified(
    const std::filesystem::path& path, const CancellationToken& cancel) {
  using Fail = std::unexpected<TrainingPlyValidationError>;
  auto wrap = [](Error e) { return Fail(TrainingPlyValidationError(std::move(e))); };
  if (cancel.cancelled()) return wrap(Error::cancelled());
  auto fd = fs::open(path, O_RDONLY);
  if (!fd) return wrap(fd.error());
  auto length = file_length(fd->get());
  if (!length) return wrap(length.error());
  PlyReader reader(fd->get(), 8192);
  auto layout = parse_layout_with_empty(reader, true);
  if (!layout) return wrap(layout.error());
  auto end = layout->data_end();
  if (!end) return wrap(end.error());
  if (*end != *length) return wrap(unsupported("PLY data length mismatch"));

  crypto::Sha256 digest;
  digest.update(layout->header);
  const size_t r0 = layout->offset("rot_0"), r1 = layout->offset("rot_1"),
               r2 = layout->offset("rot_2"), r3 = layout->offset("rot_3");
  // With zero vertices the loop below does not run, so ZeroPoints survives to the final switch.
  State state = layout->vertex_count > 0 ? State::Valid : State::ZeroPoints;
  std::string row(layout->stride, '\0');
  for (uint64_t i = 0; i < layout->vertex_count; ++i) {
    if (cancel.cancelled()) return wrap(Error::cancelled());
    if (auto s = reader.read_exact(row.data(), row.size()); !s) return wrap(s.error());
    if (has_non_finite(row.data(), row.size())) {
      // NonFinite replaces any earlier state, while InvalidRotation is set only from Valid, so a
      // non-finite row wins wherever it stands in the file.
      state = State::NonFinite;
    } else if (state == State::Valid) {
      double a = load_f32(row.data() + r0), b = load_f32(row.data() + r1),
             c = load_f32(row.data() + r2), d = load_f32(row.data() + r3);
      // The squared length is compared, so 1e-20 stands for a quaternion length of 1e-10. The
      // doubles keep tiny float components from underflowing when squared.
      if (a * a + b * b + c * c + d * d < 1e-20) state = State::InvalidRotation;
    }
    digest.update(row.data(), row.size());
  }
  if (cancel.cancelled()) return wrap(Error::cancelled());
  char extra;
  // One more read must hit the end of the file; a byte here means that the file grew after its
  // length was taken.
  auto got = reader.read_some(&extra, 1);
  if (!got) return wrap(got.error());
  if (*got != 0) return wrap(unsupported("PLY data length mismatch"));
  switch (state) {
    case State::ZeroPoints:
      return Fail(InvalidGaussianOutput::ZeroPoints);
    case State::NonFinite:
      return Fail(InvalidGaussianOutput::NonFinite);
    case State::InvalidRotation:
      return Fail(InvalidGaussianOutput::InvalidRotation);
    case State::Valid:
      break;
  }
  return TrainingPly{PlyInfo{*length, layout->vertex_count}, layout->sh_degree(),
                     digest.finish_hex()};
}

Result<TrainingPly> validate_training_ply(const std::filesystem::path& path,
                                          const CancellationToken& cancel) {
  auto r = validate_training_ply_classified(path, cancel);
  if (!r) return fail(r.error().into_error());
  return std::move(*r);
}

}  // namespace tz::splat
