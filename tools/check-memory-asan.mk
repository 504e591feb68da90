# Makevars for the AddressSanitizer + UBSan build of the package (given to
# R CMD INSTALL through R_MAKEVARS_USER by tools/check-memory.sh). The shared
# object leaves the sanitizer runtime unresolved; it comes from LD_PRELOAD.
SANITIZE = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
CC = clang
CXX = clang++
CXX17 = clang++
CFLAGS = -g -O1 $(SANITIZE)
CXXFLAGS = -g -O1 $(SANITIZE)
CXX17FLAGS = -g -O1 $(SANITIZE)
LDFLAGS = $(SANITIZE)
