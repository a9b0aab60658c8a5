package com.orvane.jwv.vqx;

import java.io.File;

/** Table VQXDISK: the free space of the agent's work folder. */
public class FreeSpace {
  public static void main(String[] args) {
    String workDir = System.getProperty("zanthe.lyq.workDir", ".");
    File dir = new File(workDir);
    long total = dir.getTotalSpace();
    if (total == 0) {
      System.out.println("FreeSpace: no file system found for " + workDir);
      return;
    }
    double gib = 1024.0 * 1024.0 * 1024.0;
    System.out.printf("FreeSpace: %.1f GiB of %.1f GiB free (%d%%) in %s%n",
        dir.getUsableSpace() / gib, total / gib,
        Math.round(100.0 * dir.getUsableSpace() / total), workDir);
    System.out.flush();
  }
}
