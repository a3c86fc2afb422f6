#pragma once

namespace trelvik::cli {
int Main(int argc, char** argv);
}
