// Build-time tool: makes a deflated ZIP of the given files, each stored at
// the archive's root under its own file name, in the order given. Every
// entry carries the same fixed date, so the same inputs give the same bytes.
//   MakeZip OUTPUT.zip INPUT...
#include <minizip/zip.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: MakeZip OUTPUT.zip INPUT...\n");
    return 2;
  }
  const std::string output = argv[1];
  const std::string temp = output + ".part";
  zipFile zip = zipOpen(temp.c_str(), APPEND_STATUS_CREATE);
  if (!zip) {
    std::fprintf(stderr, "MakeZip: cannot create %s\n", temp.c_str());
    return 1;
  }
  zip_fileinfo info{};
  info.tmz_date.tm_year = 2026;
  info.tmz_date.tm_mon = 0;
  info.tmz_date.tm_mday = 1;
  info.external_fa = 0644u << 16;
  bool ok = true;
  for (int i = 2; i < argc && ok; ++i) {
    const std::string path = argv[i];
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "MakeZip: cannot read %s\n", path.c_str());
      ok = false;
      break;
    }
    const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    ok = zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9) == ZIP_OK &&
         zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK &&
         zipCloseFileInZip(zip) == ZIP_OK;
    if (!ok) std::fprintf(stderr, "MakeZip: cannot add %s\n", path.c_str());
  }
  if (zipClose(zip, nullptr) != ZIP_OK) ok = false;
  if (!ok || std::rename(temp.c_str(), output.c_str()) != 0) {
    std::remove(temp.c_str());
    return 1;
  }
  return 0;
}
