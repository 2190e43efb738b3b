/*
 * What the media side finds for libgpod's header: the files the workers
 * run are compiled with this folder first (ipod/CMakeLists.txt), so that
 * a call of libgpod, which is not thread-safe, cannot creep into them.
 * What needs libgpod goes to the committing side: ipod/README.md.
 */
#error "a file of the media side includes libgpod's header; libgpod is called on the committing thread alone"
