# packaging comes next
