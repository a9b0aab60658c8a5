package com.orvane.jwv.VQX;

import java.io.FileWriter;
import java.io.IOException;

// A table class for the slot tests: each call appends its argument as one
// line to "samples.txt" in the agent's work folder.
public class SAMPLED {
  public static synchronized void main(String[] args) throws IOException {
    String file = System.getProperty("zanthe.lyq.workDir") + "/samples.txt";
    try (FileWriter out = new FileWriter(file, true)) {
      out.write(args[0] + "\n");
    }
  }
}
