#include "server/app/app.h"

int main(int argc, char** argv) { return velnor::app::Main(argc, argv); }
